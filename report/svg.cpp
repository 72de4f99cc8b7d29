#include "pictures.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "spans.hpp"
#include "timeline.hpp"

namespace forkprobe {

namespace {

constexpr double kWidth = 1100;
constexpr double kPlotLeft = 190;
constexpr double kPlotRight = 1020;
constexpr double kFirstLane = 110;
constexpr double kLaneStep = 90;
constexpr double kLaneHeight = 30;
constexpr double kMinimumWidth = 3; // a span of a few microseconds still shows
constexpr const char* kDeviation = "#d50000";

struct Style {
    SpanKind kind;
    const char* fill;
    double height; // share of the lane's height
};

// Drawn in this order, each over the one before.
constexpr Style kStyles[] = {
    {SpanKind::life, "#cfd8dc", 1.0},      {SpanKind::sleep, "#64b5f6", 0.5},
    {SpanKind::held_copy, "#ffa726", 0.5}, {SpanKind::zombie, "#7e57c2", 0.5},
    {SpanKind::lock_held, "#e53935", 0.8},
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

// Time to x: linear, or in three pieces when one stretch (the sleep) dwarfs what is around it:
// the early part, the break, the late part.
class Axis {
public:
    explicit Axis(const Picture& picture)
        : start_(picture.start_ns), end_(std::max(picture.end_ns, picture.start_ns + 1)) {
        const Span* sleep = nullptr;
        for (const Span& span : picture.spans) {
            if (span.kind == SpanKind::sleep) {
                sleep = &span;
            }
        }
        if (sleep == nullptr) {
            return;
        }
        long long middle = sleep->start_ns + (sleep->end_ns - sleep->start_ns) / 2;
        long long early = start_;
        long long late = end_;
        auto see = [&](long long t) {
            if (t <= middle) {
                early = std::max(early, t);
            } else {
                late = std::min(late, t);
            }
        };
        for (const Span& span : picture.spans) {
            if (span.kind != SpanKind::sleep && span.kind != SpanKind::life &&
                span.kind != SpanKind::zombie) {
                see(span.start_ns);
                see(span.end_ns);
            }
        }
        for (const Marker& marker : picture.markers) {
            see(marker.time_ns);
        }
        see(sleep->start_ns);
        see(sleep->end_ns);
        long long around = std::max(early - start_, end_ - late);
        if (late - early > 6 * std::max(around, 1LL)) {
            long long pad = std::max(around / 8, 1000LL);
            break_start_ = std::min(early + pad, middle);
            break_end_ = std::max(late - pad, middle);
            broken_ = true;
        }
    }

    double x(long long t) const {
        double width = kPlotRight - kPlotLeft;
        if (!broken_) {
            return kPlotLeft + width * static_cast<double>(t - start_) / static_cast<double>(end_ - start_);
        }
        // 58 % for the early part, 8 % for the break, the rest for the late part.
        if (t <= break_start_) {
            return kPlotLeft + width * 0.58 * fraction(t, start_, break_start_);
        }
        if (t <= break_end_) {
            return kPlotLeft + width * (0.58 + 0.08 * fraction(t, break_start_, break_end_));
        }
        return kPlotLeft + width * (0.66 + 0.34 * fraction(t, break_end_, end_));
    }

    bool broken() const { return broken_; }
    long long break_start() const { return break_start_; }
    long long break_end() const { return break_end_; }
    long long start() const { return start_; }
    long long end() const { return end_; }

private:
    static double fraction(long long t, long long from, long long to) {
        return to > from ? static_cast<double>(t - from) / static_cast<double>(to - from) : 0.0;
    }

    long long start_;
    long long end_;
    bool broken_ = false;
    long long break_start_ = 0;
    long long break_end_ = 0;
};

double lane_y(const Picture& picture, pid_t pid) {
    for (std::size_t i = 0; i < picture.lanes.size(); ++i) {
        if (picture.lanes[i].pid == pid) {
            return kFirstLane + kLaneStep * static_cast<double>(i);
        }
    }
    return kFirstLane;
}

// Five ticks over [from, to]: the first labelled with the time from the start, the others, past
// a break, with the time from the first, so that a late part a few ms long 100 s in still reads.
void draw_ticks(std::ostringstream& svg, const Axis& axis, long long from, long long to, double y) {
    for (int i = 0; i <= 4; ++i) {
        long long t = from + (to - from) * i / 4;
        double x = axis.x(t);
        std::string label = i == 0 || from == axis.start()
                                ? ms_text(static_cast<double>(t - axis.start()) / 1e6)
                                : "+" + ms_text(static_cast<double>(t - from) / 1e6);
        svg << "<line x1=\"" << number(x) << "\" y1=\"" << number(y) << "\" x2=\"" << number(x) << "\" y2=\""
            << number(y + 5) << "\" stroke=\"#455a64\"/>"
            << "<text x=\"" << number(x) << "\" y=\"" << number(y + 18)
            << "\" font-size=\"11\" text-anchor=\"middle\">" << label << "</text>\n";
    }
}

void draw_axis(std::ostringstream& svg, const Axis& axis, double y) {
    svg << "<line x1=\"" << kPlotLeft << "\" y1=\"" << number(y) << "\" x2=\"" << kPlotRight << "\" y2=\""
        << number(y) << "\" stroke=\"#455a64\"/>\n";
    if (!axis.broken()) {
        draw_ticks(svg, axis, axis.start(), axis.end(), y);
        svg << "<text x=\"" << kPlotRight << "\" y=\"" << number(y + 34)
            << "\" font-size=\"11\" text-anchor=\"end\">time from the start, one linear scale</text>\n";
        return;
    }
    draw_ticks(svg, axis, axis.start(), axis.break_start(), y);
    draw_ticks(svg, axis, axis.break_end(), axis.end(), y);
    double left = axis.x(axis.break_start());
    double right = axis.x(axis.break_end());
    double middle = (left + right) / 2;
    svg << "<rect x=\"" << number(left + 4) << "\" y=\"" << number(y - 4) << "\" width=\""
        << number(right - left - 8) << "\" height=\"8\" fill=\"white\"/>"
        << "<path d=\"M" << number(left + 2) << " " << number(y + 6) << " l6 -12 M" << number(right - 8)
        << " " << number(y + 6) << " l6 -12\" stroke=\"#455a64\"/>"
        << "<text x=\"" << number(middle) << "\" y=\"" << number(y - 8)
        << "\" font-size=\"11\" text-anchor=\"middle\">"
        << ms_text(static_cast<double>(axis.break_end() - axis.break_start()) / 1e6) << " left out</text>\n"
        << "<text x=\"" << kPlotRight << "\" y=\"" << number(y + 34)
        << "\" font-size=\"11\" text-anchor=\"end\">time from the start; the axis is broken across the "
           "sleep, "
           "each side on a scale of its own</text>\n";
}

void draw_legend(std::ostringstream& svg, double y) {
    double x = kPlotLeft;
    for (const Style& style : kStyles) {
        std::string name = span_name(style.kind);
        svg << "<rect x=\"" << number(x) << "\" y=\"" << number(y - 10)
            << "\" width=\"14\" height=\"12\" fill=\"" << style.fill << "\"/><text x=\"" << number(x + 20)
            << "\" y=\"" << number(y) << "\" font-size=\"12\">" << xml_escaped(name) << "</text>\n";
        x += 34 + 7.0 * static_cast<double>(name.size());
    }
    svg << "<path d=\"M" << number(x) << " " << number(y - 10)
        << " l5 10 l5 -10 z\" fill=\"#263238\"/><text x=\"" << number(x + 16) << "\" y=\"" << number(y)
        << "\" font-size=\"12\">event</text>"
        << "<text x=\"" << number(x + 70) << "\" y=\"" << number(y) << "\" font-size=\"12\" fill=\""
        << kDeviation << "\">red: a deviation</text>\n";
}

} // namespace

std::string to_svg(const Observation& run) {
    Picture picture = picture_of(run);
    Axis axis(picture);
    double axis_y = kFirstLane + kLaneStep * static_cast<double>(picture.lanes.size()) - 30;
    double height = axis_y + 90;
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << number(height)
        << "\" viewBox=\"0 0 " << kWidth << " " << number(height) << "\" font-family=\"sans-serif\">\n"
        << "<title>" << xml_escaped("fork-probe-watch: " + run.probe) << "</title>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"20\" y=\"28\" font-size=\"15\" font-weight=\"bold\">" << xml_escaped(run.probe)
        << "</text>\n";
    for (const Lane& lane : picture.lanes) {
        double y = lane_y(picture, lane.pid);
        svg << "<text x=\"20\" y=\"" << number(y + 5) << "\" font-size=\"13\""
            << (lane.deviates ? std::string(" fill=\"") + kDeviation + "\" font-weight=\"bold\""
                              : std::string())
            << ">" << xml_escaped(lane.title) << "</text>\n";
    }
    for (const Style& style : kStyles) {
        for (const Span& span : picture.spans) {
            if (span.kind != style.kind) {
                continue;
            }
            double y = lane_y(picture, span.pid);
            double h = kLaneHeight * style.height;
            double left = axis.x(span.start_ns);
            double width = std::max(axis.x(span.end_ns) - left, kMinimumWidth);
            svg << "<rect class=\"" << xml_escaped(span_name(span.kind)) << "\" x=\"" << number(left)
                << "\" y=\"" << number(y - h / 2) << "\" width=\"" << number(width) << "\" height=\""
                << number(h) << "\" fill=\"" << style.fill << "\""
                << (span.deviates ? std::string(" stroke=\"") + kDeviation + "\" stroke-width=\"3\"" : "")
                << "><title>" << xml_escaped(span.label) << ": "
                << ms_text(static_cast<double>(span.end_ns - span.start_ns) / 1e6) << "</title></rect>\n";
        }
    }
    // Markers, their labels slanted above the lane, and raised a step each when close together.
    std::map<pid_t, std::pair<double, int>> last; // each lane's last marker: x, step
    for (const Marker& marker : picture.markers) {
        double x = axis.x(marker.time_ns);
        auto [last_x, step] = last.count(marker.pid) != 0 ? last[marker.pid] : std::pair{-1e9, 0};
        step = x - last_x < 40 ? (step + 1) % 3 : 0;
        last[marker.pid] = {x, step};
        double y = lane_y(picture, marker.pid) - kLaneHeight / 2 - 13.0 * step;
        const char* colour = marker.deviates ? kDeviation : "#263238";
        svg << "<path d=\"M" << number(x - 5) << " " << number(y - 9) << " l5 9 l5 -9 z\" fill=\"" << colour
            << "\"/>"
            << "<text x=\"" << number(x) << "\" y=\"" << number(y - 12) << "\" font-size=\"11\" fill=\""
            << colour << "\" transform=\"rotate(-30 " << number(x) << " " << number(y - 12) << ")\">"
            << xml_escaped(marker.label) << "</text>\n";
    }
    draw_axis(svg, axis, axis_y);
    draw_legend(svg, axis_y + 62);
    svg << "</svg>\n";
    return svg.str();
}

} // namespace forkprobe
