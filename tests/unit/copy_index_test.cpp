// The index a fork's child keeps of the locks it got held: every lock added is found, in the
// order added and only as itself; a full index refuses more and still answers for what it has.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "copy_index.h"

namespace {

// Lock addresses as a program's are: words of one array, some far apart.
alignas(64) char space[std::size_t{1} << 24];

const void* lock_at(std::uintptr_t offset) {
    return &space[offset % sizeof space];
}

std::vector<int> entries_of(const copy_index& index, const void* lock) {
    std::vector<int> found;
    unsigned cursor = 0;
    for (int entry; (entry = copy_index_next(&index, lock, &cursor)) >= 0;) {
        found.push_back(entry);
    }
    return found;
}

std::unique_ptr<copy_index> empty_index() {
    auto index = std::make_unique<copy_index>();
    *index = copy_index{};
    return index;
}

} // namespace

TEST(CopyIndex, FindsEachLockAsItselfInTheOrderAdded) {
    auto index = empty_index();
    struct Case {
        const char* what;
        std::vector<std::uintptr_t> added; // entry i is added[i]
        std::uintptr_t looked_up;
        std::vector<int> entries;
    };
    const std::vector<Case> cases = {
        {"none added", {}, 0x1000, {}},
        {"one, found", {0x1000}, 0x1000, {0}},
        {"one, another missed", {0x1000}, 0x1008, {}},
        {"a lock added twice (two readers)", {0x2000, 0x3000, 0x2000}, 0x2000, {0, 2}},
        {"neighbours in an array", {0x4000, 0x4028, 0x4050, 0x4078}, 0x4050, {2}},
        {"far apart", {0xff1000, 0x555010, 0x1000}, 0x555010, {1}},
    };
    for (const Case& c : cases) {
        copy_index_clear(index.get());
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            ASSERT_EQ(copy_index_add(index.get(), lock_at(c.added[i]), static_cast<int>(i)), 1) << c.what;
        }
        EXPECT_EQ(entries_of(*index, lock_at(c.looked_up)), c.entries) << c.what;
        if (!c.entries.empty()) {
            EXPECT_EQ(copy_index_may_hold(index.get(), lock_at(c.looked_up)), 1) << c.what;
        }
        for (std::uintptr_t added : c.added) {
            EXPECT_EQ(copy_index_may_hold(index.get(), lock_at(added)), 1)
                << c.what << ": no lock added is missed";
        }
    }
}

// A child's table of copies full: every entry found, the next one refused, and most locks of the
// program not passed by the filter.
TEST(CopyIndex, AFullIndexRefusesMoreAndAnswersForWhatItHas) {
    auto index = empty_index();
    const std::uintptr_t base = 0x201000;
    for (int i = 0; i < COPY_INDEX_MAX; ++i) {
        ASSERT_EQ(copy_index_add(index.get(), lock_at(base + 40 * static_cast<std::uintptr_t>(i)), i), 1)
            << i;
    }
    EXPECT_EQ(copy_index_add(index.get(), lock_at(0x1000), COPY_INDEX_MAX), 0) << "past the table";
    EXPECT_TRUE(entries_of(*index, lock_at(0x1000)).empty());
    EXPECT_EQ(copy_index_add(index.get(), nullptr, 0), 0) << "a given-back entry is never indexed";
    for (int i = 0; i < COPY_INDEX_MAX; ++i) {
        EXPECT_EQ(entries_of(*index, lock_at(base + 40 * static_cast<std::uintptr_t>(i))),
                  std::vector<int>{i})
            << i;
    }
    int passed = 0;
    const int others = 10000;
    for (int i = 0; i < others; ++i) {
        passed += copy_index_may_hold(index.get(), lock_at(0x800000 + 64 * static_cast<std::uintptr_t>(i)));
    }
    EXPECT_LT(passed, others / 10) << "other locks take the slow path rarely";

    copy_index_clear(index.get());
    EXPECT_TRUE(entries_of(*index, lock_at(base)).empty()) << "cleared";
    EXPECT_EQ(copy_index_may_hold(index.get(), lock_at(base)), 0) << "cleared";
}
