#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "check.hpp"
#include "pictures.hpp"
#include "spans.hpp"
#include "timeline.hpp"

namespace forkprobe {

namespace {

// The picture is laid out for this width and drawn, by its viewBox, as wide as the window; its
// smallest text stays legible at 600 px.
constexpr double kWidth = 960;
constexpr double kMargin = 24;
constexpr double kPlotLeft = kMargin;
constexpr double kPlotRight = kWidth - kMargin;
constexpr double kText = 16;        // labels, ticks, legend
constexpr double kCharWidth = 0.62; // of the font size: DejaVu Sans's widest common glyphs, a little over
constexpr double kRowHeight = kText + 5;
constexpr int kLabelRows = 3; // rows of labels above a lane; past them a marker is numbered
constexpr double kBarHeight = 36;
constexpr double kMinimumWidth = 6;           // a span of a few microseconds still shows, also at 600 px
constexpr const char* kDeviation = "#d50000"; // red: deviations only
constexpr const char* kInk = "#263238";

struct Style {
    SpanKind kind;
    const char* fill;
    double top;    // from the bar's top
    double height; // of the bar's 36
};

// Drawn in this order, each over the one before: the lock on a band of its own above the sleep
// and the zombie, so that neither hides the other.
constexpr Style kStyles[] = {
    {SpanKind::life, "#cfd8dc", 0, kBarHeight}, {SpanKind::sleep, "#64b5f6", 17, 14},
    {SpanKind::zombie, "#7e57c2", 17, 14},      {SpanKind::held_copy, "#ffa726", 3, 10},
    {SpanKind::lock_held, "#00897b", 3, 10},
};

std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : escaped(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// How wide the text is drawn, at most, in the font of that size.
double text_width(const std::string& text, double size = kText) {
    return kCharWidth * size * static_cast<double>(escaped(text).size());
}

// Where to centre a text of that width at x, so that it stays in the picture.
double inside(double x, double width) {
    return std::clamp(x, width / 2 + 2, kWidth - width / 2 - 2);
}

std::string text_element(double x, double y, const std::string& text, const std::string& attributes = "",
                         double size = kText) {
    return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" font-size=\"" + number(size) + "\"" +
           attributes + ">" + xml_escaped(text) + "</text>\n";
}

// Time to x, in parts: where nothing happens for a long while (the sleep, the probe's start-up, the
// wait for the reaping), the axis is broken, each break a narrow stretch of its own, and the
// parts between share the width by how much happens in them.
class Axis {
public:
    struct Part {
        long long from;
        long long to;
        double left; // x
        double right;
    };

    explicit Axis(const Picture& picture) {
        std::vector<long long> times{picture.start_ns, std::max(picture.end_ns, picture.start_ns)};
        for (const Span& span : picture.spans) {
            if (span.kind != SpanKind::life && span.kind != SpanKind::zombie) {
                times.push_back(span.start_ns);
                times.push_back(span.end_ns);
            }
        }
        for (const Marker& marker : picture.markers) {
            times.push_back(marker.time_ns);
        }
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        std::vector<std::size_t> breaks = breaks_in(times); // a break after times[i]
        std::vector<std::pair<long long, long long>> ranges;
        std::vector<double> weights;
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= breaks.size(); ++i) {
            std::size_t end = i < breaks.size() ? breaks[i] : times.size() - 1;
            long long from = times[begin];
            long long to = times[end];
            long long pad = std::max((to - from) / 12, 2000LL);
            ranges.emplace_back(begin == 0 ? from : from - pad,
                                end + 1 == times.size() ? std::max(to, from + 1) : to + pad);
            weights.push_back(static_cast<double>(end - begin + 1));
            begin = end + 1;
        }
        double total = 0;
        for (double weight : weights) {
            total += weight;
        }
        double width = kPlotRight - kPlotLeft;
        double for_parts = width * (1.0 - kBreakShare * static_cast<double>(breaks.size()));
        double left = kPlotLeft;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            double w = for_parts * weights[i] / total;
            parts_.push_back({ranges[i].first, ranges[i].second, left, left + w});
            left += w + width * kBreakShare;
        }
    }

    double x(long long t) const {
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            const Part& part = parts_[i];
            if (t <= part.to || i + 1 == parts_.size()) {
                if (t >= part.from || i == 0) {
                    return part.left + (part.right - part.left) * fraction(t, part.from, part.to);
                }
                // in the break before this part
                const Part& before = parts_[i - 1];
                return before.right + (part.left - before.right) * fraction(t, before.to, part.from);
            }
        }
        return kPlotRight;
    }

    const std::vector<Part>& parts() const { return parts_; }
    long long start() const { return parts_.front().from; }

private:
    static constexpr double kBreakShare = 0.05; // of the width, for each break
    static constexpr int kMostBreaks = 3;

    // Where to break: the longest gap between two moments, while it is over one and a half times
    // as long as what happens on either side of it and longer than all the rest of the axis put
    // together, up to three times. Moments spread evenly are never broken apart.
    static std::vector<std::size_t> breaks_in(const std::vector<long long>& times) {
        std::vector<std::size_t> breaks;
        for (int n = 0; n < kMostBreaks; ++n) {
            std::size_t best = times.size();
            long long best_gap = 0;
            long long unbroken = times.back() - times.front();
            for (std::size_t b : breaks) {
                unbroken -= times[b + 1] - times[b];
            }
            for (std::size_t i = 0; i + 1 < times.size(); ++i) {
                if (std::find(breaks.begin(), breaks.end(), i) != breaks.end()) {
                    continue;
                }
                std::size_t left = 0;
                std::size_t right = times.size() - 1;
                for (std::size_t b : breaks) {
                    left = b < i ? std::max(left, b + 1) : left;
                    right = b > i ? std::min(right, b) : right;
                }
                long long gap = times[i + 1] - times[i];
                long long around = std::max({times[i] - times[left], times[right] - times[i + 1], 10000LL});
                if (2 * gap > 3 * around && gap > unbroken - gap && gap > best_gap) {
                    best = i;
                    best_gap = gap;
                }
            }
            if (best == times.size()) {
                break;
            }
            breaks.push_back(best);
            std::sort(breaks.begin(), breaks.end());
        }
        return breaks;
    }

    static double fraction(long long t, long long from, long long to) {
        return to > from
                   ? std::clamp(static_cast<double>(t - from) / static_cast<double>(to - from), 0.0, 1.0)
                   : 0.5;
    }

    std::vector<Part> parts_;
};

// A tick's label: the time from the start in ms (in s from a second on, where the step allows),
// with as many decimals as the step has.
std::string tick_label(long long t_ns, long long step_ns) {
    bool seconds = t_ns >= 1000000000LL && step_ns >= 100000000LL;
    double unit = seconds ? 1e9 : 1e6;
    int decimals = 0;
    while (decimals < 9 && step_ns % static_cast<long long>(unit / std::pow(10.0, decimals)) != 0) {
        ++decimals;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.*f %s", t_ns == 0 ? 0 : decimals, static_cast<double>(t_ns) / unit,
                  seconds ? "s" : "ms");
    return text;
}

// Ticks at whole multiples of the finest step of 1, 2 or 5 times a power of ten whose labels
// still stand apart, over one part of the axis: round values, wherever the part begins.
// A tick's label stays over its part, reaching at most halfway into a break beside it, so that
// the labels of two parts never meet.
void draw_ticks(std::ostringstream& svg, const Axis& axis, const Axis::Part& part, double y, double from_x,
                double to_x) {
    long long first_ns = part.from - axis.start();
    long long last_ns = part.to - axis.start();
    double pixels = part.right - part.left;
    for (long long power = 1; power <= 1000000000000LL; power *= 10) {
        for (long long step : {power, 2 * power, 5 * power}) {
            double step_pixels =
                pixels * static_cast<double>(step) / static_cast<double>(std::max(last_ns - first_ns, 1LL));
            if (step_pixels < 16) {
                continue; // no label fits in so little, whatever its words: none is made
            }
            long long t = (first_ns + step - 1) / step * step;
            double widest = 0;
            for (long long u = t; u <= last_ns; u += step) {
                widest = std::max(widest, text_width(tick_label(u, step)));
            }
            if (widest > 0 && step_pixels < widest + 16) {
                continue;
            }
            for (; t < last_ns; t += step) { // the part's end has a label of its own
                double x = axis.x(axis.start() + t);
                std::string label = tick_label(t, step);
                double centre = inside(x, text_width(label));
                if (centre - text_width(label) / 2 < from_x || centre + text_width(label) / 2 > to_x) {
                    continue;
                }
                svg << "<line x1=\"" << number(x) << "\" y1=\"" << number(y) << "\" x2=\"" << number(x)
                    << "\" y2=\"" << number(y + 6) << "\" stroke=\"" << kInk << "\"/>"
                    << text_element(centre, y + 6 + kText, label, " text-anchor=\"middle\"");
            }
            return;
        }
    }
}

// The exact time at a part's right end, to the microsecond: where that part of the scale stops.
std::string end_label(long long t_ns) {
    char text[48];
    bool seconds = t_ns >= 1000000000LL;
    std::snprintf(text, sizeof text, "%.3f %s", static_cast<double>(t_ns) / (seconds ? 1e9 : 1e6),
                  seconds ? "s" : "ms");
    return text;
}

// The mark of a cut through the axis or a lane's bar at x: a white gap between two slanted
// strokes, as a broken axis is drawn by hand.
std::string break_mark(double x, double top, double height) {
    return "<path class=\"break\" d=\"M" + number(x - 6) + " " + number(top + height) + " l6 " +
           number(-height) + " h5 l-6 " + number(height) + " z\" fill=\"white\" stroke=\"" + kInk +
           "\" stroke-width=\"1.2\"/>\n";
}

double draw_axis(std::ostringstream& svg, const Axis& axis, double y) {
    const auto& parts = axis.parts();
    // Each part's end is labelled under its ticks, in a row of their own; one that would meet the
    // previous part's end label goes a row lower.
    double end_row = y + 6 + 2 * kText + 6;
    double last_end_right = -kWidth; // of the previous part's end label
    bool lower = false;
    double lowest = end_row;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        svg << "<line x1=\"" << number(parts[i].left) << "\" y1=\"" << number(y) << "\" x2=\""
            << number(parts[i].right) << "\" y2=\"" << number(y) << "\" stroke=\"" << kInk << "\"/>\n";
        double from_x = i == 0 ? 0 : (parts[i - 1].right + parts[i].left) / 2 + 2;
        double to_x = i + 1 == parts.size() ? kWidth : (parts[i].right + parts[i + 1].left) / 2 - 2;
        draw_ticks(svg, axis, parts[i], y, from_x, to_x);
        std::string end = end_label(parts[i].to - axis.start());
        double end_left = std::max(parts[i].right - text_width(end), 2.0);
        lower = !lower && end_left < last_end_right + 12;
        double end_y = end_row + (lower ? kRowHeight : 0);
        lowest = std::max(lowest, end_y);
        svg << "<line class=\"part-end\" x1=\"" << number(parts[i].right) << "\" y1=\"" << number(y)
            << "\" x2=\"" << number(parts[i].right) << "\" y2=\"" << number(end_y - kText + 2)
            << "\" stroke=\"" << kInk << "\" stroke-width=\"0.8\"/>"
            << text_element(end_left + text_width(end), end_y, end,
                            " class=\"part-end\" text-anchor=\"end\"");
        last_end_right = end_left + text_width(end);
        if (i + 1 < parts.size()) {
            double left = parts[i].right;
            double right = parts[i + 1].left;
            svg << break_mark((left + right) / 2, y - 7, 14)
                << text_element((left + right) / 2, y - 10,
                                ms_text(static_cast<double>(parts[i + 1].from - parts[i].to) / 1e6),
                                " text-anchor=\"middle\"", kText - 2);
        }
    }
    double caption_y = lowest + kRowHeight;
    if (parts.size() == 1) {
        svg << text_element(kPlotRight, caption_y, "time from the start, one linear scale",
                            " text-anchor=\"end\"");
        return caption_y;
    }
    svg << text_element(kPlotRight, caption_y,
                        "time from the start; the axis is broken across the sleep and other quiet stretches",
                        " text-anchor=\"end\"", kText - 2)
        << text_element(kPlotRight, caption_y + kRowHeight,
                        "(each break says how long it leaves out), each part on a scale of its own",
                        " text-anchor=\"end\"", kText - 2);
    return caption_y + kRowHeight;
}

// Items side by side, wrapped onto further lines at the right edge; answers the last line's y.
class Flow {
public:
    Flow(std::ostringstream& svg, double y) : svg_(svg), y_(y) {}

    void item(const std::string& swatch, const std::string& text, const std::string& attributes = "") {
        double width = 20 + text_width(text) + 24;
        if (x_ + width > kPlotRight && x_ > kPlotLeft) {
            x_ = kPlotLeft;
            y_ += kRowHeight + 4;
        }
        svg_ << swatch_at(swatch, x_, y_) << text_element(x_ + 20, y_, text, attributes);
        x_ += width;
    }

    double y() const { return y_; }

private:
    // A swatch: "" for none, "event" for a marker's triangle, else a fill.
    static std::string swatch_at(const std::string& swatch, double x, double y) {
        if (swatch.empty()) {
            return "";
        }
        if (swatch == "event") {
            return "<path d=\"M" + number(x) + " " + number(y - 12) + " l7 12 l7 -12 z\" fill=\"" + kInk +
                   "\"/>";
        }
        return "<rect x=\"" + number(x) + "\" y=\"" + number(y - 12) +
               "\" width=\"14\" height=\"13\" fill=\"" + swatch + "\"/>";
    }

    std::ostringstream& svg_;
    double x_ = kPlotLeft;
    double y_;
};

// A marker's label, placed in the lowest row above its lane where it overlaps no other label and
// no line leading down from one; numbered, with its words in the key, where the full label fits
// nowhere.
struct Placed {
    const Marker* marker;
    double x;
    int row;
    std::string text;
    bool numbered;
};

struct Lanes {
    std::map<pid_t, std::vector<Placed>> labels;
    std::map<pid_t, int> rows; // rows of labels each lane uses
    std::vector<std::pair<int, const Marker*>> key;
};

// The rows of labels above one lane: what each row holds, [from, to] in x.
class LabelRows {
public:
    LabelRows() : rows_(kLabelRows) {}

    // Where a label of that width centred over x starts, kept in the picture.
    static double start(double x, double width) {
        return std::clamp(x - width / 2, kPlotLeft - kMargin / 2, kPlotRight + kMargin / 2 - width);
    }

    // The lowest row where the label fits, with the line leading down from it to x crossing
    // nothing in the rows below; -1 for none.
    int row_for(double x, double width) const {
        for (int row = 0; row < kLabelRows; ++row) {
            if (free(row, start(x, width) - 8, start(x, width) + width + 8) &&
                std::all_of(rows_.begin(), rows_.begin() + row, [x](const auto& below) {
                    return std::none_of(below.begin(), below.end(), [x](const auto& taken) {
                        return x - 3 < taken.second && taken.first < x + 3;
                    });
                })) {
                return row;
            }
        }
        return -1;
    }

    void take(int row, double x, double width) {
        rows_[static_cast<std::size_t>(row)].emplace_back(start(x, width), start(x, width) + width);
        for (int below = 0; below < row; ++below) {
            rows_[static_cast<std::size_t>(below)].emplace_back(x - 1, x + 1);
        }
    }

private:
    bool free(int row, double from, double to) const {
        const auto& taken = rows_[static_cast<std::size_t>(row)];
        return std::none_of(taken.begin(), taken.end(),
                            [from, to](const auto& t) { return from < t.second && t.first < to; });
    }

    std::vector<std::vector<std::pair<double, double>>> rows_;
};

// Places the label in the lowest free row of its lane; false when it fits in none.
bool place(Lanes& lanes, LabelRows& rows, const Marker* marker, double x, const std::string& text,
           bool numbered) {
    double width = text_width(text);
    int row = rows.row_for(x, width);
    if (row < 0) {
        return false;
    }
    rows.take(row, x, width);
    lanes.labels[marker->pid].push_back(
        {marker, LabelRows::start(x, width) + width / 2, row, text, numbered});
    lanes.rows[marker->pid] = std::max(lanes.rows[marker->pid], row + 1);
    return true;
}

// A number that fits nowhere goes beside the lane's last number ("3, 4"), whose marker is next
// to this one.
void place_beside_the_last(Lanes& lanes, const Marker* marker, double x, int n) {
    auto& placed = lanes.labels[marker->pid];
    auto last = std::find_if(placed.rbegin(), placed.rend(), [](const Placed& p) { return p.numbered; });
    if (last != placed.rend()) {
        last->text += ", " + std::to_string(n);
        last->x += text_width(", " + std::to_string(n)) / 2;
    } else {
        placed.push_back({marker, x, kLabelRows - 1, std::to_string(n), true});
        lanes.rows[marker->pid] = kLabelRows;
    }
}

Lanes lay_out_labels(const Picture& picture, const Axis& axis) {
    Lanes lanes;
    std::vector<const Marker*> markers;
    markers.reserve(picture.markers.size());
    for (const Marker& marker : picture.markers) {
        markers.push_back(&marker);
    }
    std::stable_sort(markers.begin(), markers.end(),
                     [](const Marker* a, const Marker* b) { return a->time_ns < b->time_ns; });
    std::map<pid_t, LabelRows> rows;
    for (const Marker* marker : markers) {
        double x = axis.x(marker->time_ns);
        if (place(lanes, rows[marker->pid], marker, x, marker->label, false)) {
            continue;
        }
        int n = static_cast<int>(lanes.key.size()) + 1;
        lanes.key.emplace_back(n, marker);
        if (!place(lanes, rows[marker->pid], marker, x, std::to_string(n), true)) {
            place_beside_the_last(lanes, marker, x, n);
        }
    }
    return lanes;
}

void draw_verdict(std::ostringstream& svg, const Observation& run, double& y) {
    if (run.interrupted_by) {
        svg << text_element(kMargin, y, "check: not made, the watch was interrupted",
                            " font-weight=\"bold\"");
        y += kRowHeight;
        return;
    }
    std::vector<Deviation> found = find_deviations(run);
    if (found.empty()) {
        svg << text_element(kMargin, y, "check: passed, the probe did all it must", " font-weight=\"bold\"");
        y += kRowHeight;
        return;
    }
    svg << text_element(kMargin, y, "check: failed",
                        std::string(" font-weight=\"bold\" fill=\"") + kDeviation + "\"");
    y += kRowHeight;
    for (const Deviation& deviation : found) {
        svg << text_element(kMargin, y, "deviation: " + deviation.text,
                            std::string(" fill=\"") + kDeviation + "\"");
        y += kRowHeight;
    }
}

bool any_deviation(const Picture& picture) {
    return std::any_of(picture.spans.begin(), picture.spans.end(),
                       [](const Span& s) { return s.deviates; }) ||
           std::any_of(picture.markers.begin(), picture.markers.end(),
                       [](const Marker& m) { return m.deviates; }) ||
           std::any_of(picture.lanes.begin(), picture.lanes.end(), [](const Lane& l) { return l.deviates; });
}

void draw_spans(std::ostringstream& svg, const Picture& picture, const Lane& lane, const Axis& axis,
                double bar) {
    for (const Style& style : kStyles) {
        for (const Span& span : picture.spans) {
            if (span.kind != style.kind || span.pid != lane.pid) {
                continue;
            }
            double left = axis.x(span.start_ns);
            double width = std::max(axis.x(span.end_ns) - left, kMinimumWidth);
            bool red = span.deviates && span.kind != SpanKind::life;
            svg << "<rect class=\"" << xml_escaped(span_name(span.kind)) << "\" x=\"" << number(left)
                << "\" y=\"" << number(bar + style.top) << "\" width=\"" << number(width) << "\" height=\""
                << number(style.height) << "\" fill=\"" << (red ? kDeviation : style.fill) << "\""
                << (span.deviates ? std::string(" stroke=\"") + kDeviation + "\" stroke-width=\"3\"" : "")
                << "><title>" << xml_escaped(span.label) << ": "
                << ms_text(static_cast<double>(span.end_ns - span.start_ns) / 1e6) << "</title></rect>\n";
        }
    }
}

void draw_markers(std::ostringstream& svg, const Picture& picture, const Lane& lane, const Axis& axis,
                  const Lanes& lanes, double bar) {
    for (const Marker& marker : picture.markers) {
        if (marker.pid == lane.pid) {
            svg << "<path d=\"M" << number(axis.x(marker.time_ns) - 6) << " " << number(bar - 10)
                << " l6 10 l6 -10 z\" fill=\"" << (marker.deviates ? kDeviation : kInk) << "\"/>";
        }
    }
    auto placed = lanes.labels.find(lane.pid);
    if (placed == lanes.labels.end()) {
        return;
    }
    for (const Placed& label : placed->second) {
        double x = axis.x(label.marker->time_ns);
        double baseline = bar - 12 - kRowHeight * label.row - 4;
        const char* colour = label.marker->deviates ? kDeviation : kInk;
        if (label.row > 0) {
            svg << "<line x1=\"" << number(x) << "\" y1=\"" << number(baseline + 4) << "\" x2=\"" << number(x)
                << "\" y2=\"" << number(bar - 10) << "\" stroke=\"" << colour << "\" stroke-width=\"0.8\"/>";
        }
        svg << text_element(label.x, baseline, label.text,
                            std::string(" text-anchor=\"middle\" fill=\"") + colour + "\"" +
                                (label.numbered ? " font-weight=\"bold\"" : ""));
    }
}

// One lane from its top: its title, its labels' rows, its bar, and under the bar the words of
// each span that deviates. Answers the lane's bottom.
double draw_lane(std::ostringstream& svg, const Picture& picture, const Lane& lane, const Axis& axis,
                 const Lanes& lanes, double top) {
    svg << text_element(kMargin, top + kText, lane.title,
                        lane.deviates ? std::string(" fill=\"") + kDeviation + "\" font-weight=\"bold\""
                                      : "");
    int rows = lanes.rows.count(lane.pid) != 0 ? lanes.rows.at(lane.pid) : 0;
    double bar = top + kText + 10 + kRowHeight * rows + 12;
    draw_spans(svg, picture, lane, axis, bar);
    // Where the axis is cut, so is every bar that runs across the cut.
    const auto& parts = axis.parts();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        double cut = (parts[i].right + parts[i + 1].left) / 2;
        if (std::any_of(picture.spans.begin(), picture.spans.end(), [&](const Span& span) {
                return span.pid == lane.pid && axis.x(span.start_ns) < cut && axis.x(span.end_ns) > cut;
            })) {
            svg << break_mark(cut, bar - 3, kBarHeight + 6);
        }
    }
    double bottom = bar + kBarHeight;
    for (const Span& span : picture.spans) {
        if (span.pid == lane.pid && span.deviates && span.kind != SpanKind::life) {
            svg << text_element(std::min(axis.x(span.start_ns), kPlotRight - text_width(span.label)),
                                bar + kBarHeight + kText + 4, span.label,
                                std::string(" fill=\"") + kDeviation + "\"");
            bottom = bar + kBarHeight + kRowHeight + 4;
        }
    }
    draw_markers(svg, picture, lane, axis, lanes, bar);
    return bottom;
}

} // namespace

std::string to_svg(const Observation& run) {
    Picture picture = picture_of(run);
    Axis axis(picture);
    Lanes lanes = lay_out_labels(picture, axis);
    std::ostringstream body;
    body << text_element(kMargin, 30, run.probe, " font-weight=\"bold\"", kText + 2);
    double y = 30 + kRowHeight + 6;
    draw_verdict(body, run, y);
    y += 6;
    for (const Lane& lane : picture.lanes) {
        y = draw_lane(body, picture, lane, axis, lanes, y) + 18;
    }
    y = draw_axis(body, axis, y + 10) + kRowHeight + 8;
    Flow legend(body, y);
    for (const Style& style : kStyles) {
        legend.item(style.fill, span_name(style.kind));
    }
    legend.item("event", "event");
    if (any_deviation(picture)) {
        legend.item(kDeviation, "a deviation", std::string(" fill=\"") + kDeviation + "\"");
    }
    y = legend.y();
    if (!lanes.key.empty()) {
        Flow key(body, y + kRowHeight + 6);
        for (const auto& [n, marker] : lanes.key) {
            std::string role;
            for (const Lane& lane : picture.lanes) {
                role = lane.pid == marker->pid ? lane.role : role;
            }
            key.item("", std::to_string(n) + ": " + marker->label + " (" + role + ")",
                     marker->deviates ? std::string(" fill=\"") + kDeviation + "\"" : "");
        }
        y = key.y();
    }
    double height = y + 16;
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << kWidth << " " << number(height)
        << "\" style=\"width:100%;height:auto\" font-family=\"sans-serif\" fill=\"" << kInk << "\">\n"
        << "<title>" << xml_escaped("fork-probe-watch: " + run.probe) << "</title>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << body.str() << "</svg>\n";
    return svg.str();
}

} // namespace forkprobe
