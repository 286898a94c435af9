#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"

namespace exlatent::cli {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr const char* bar_fill = "#d9d9d9";
constexpr const char* bar_stroke = "#bdbdbd";
constexpr const char* sum_colour = "#000";

// ---------------------------------------------------------------- text forms

std::string num(double v) { return fixed_text(v, 2); }

// Three significant digits, as the legend gives weights.
std::string sig(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3g", v);
  return buffer;
}

std::string tick_text(double v) {
  char buffer[64];
  if (std::abs(v) >= 1e5)
    std::snprintf(buffer, sizeof buffer, "%.0f", v);
  else
    std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// A power of ten as a count axis writes it.
std::string count_text(double v) {
  if (v >= 1e6) return tick_text(v / 1e6) + "M";
  if (v >= 1e4) return tick_text(v / 1e3) + "k";
  return tick_text(v);
}

// Characters of a UTF-8 string (bytes that do not continue a sequence).
std::size_t characters(const std::string& s) {
  return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A rough width of text in the sans-serif face: no font is measured here.
double text_width(const std::string& s, double font) { return 0.58 * font * double(characters(s)); }

// `s` cut to at most `width` pixels at `font`, with an ellipsis if it was cut;
// the cut never splits a character.
std::string fit_text(const std::string& s, double width, double font) {
  if (text_width(s, font) <= width) return s;
  const std::size_t keep = std::size_t(std::max(1.0, width / (0.58 * font) - 1));
  std::size_t seen = 0, i = 0;
  for (; i < s.size(); ++i)
    if ((s[i] & 0xC0) != 0x80 && seen++ == keep) break;
  return s.substr(0, i) + "\xE2\x80\xA6";
}

// About `count` round tick values covering [lo, hi].
std::vector<double> ticks(double lo, double hi, int count) {
  const double raw = (hi - lo) / std::max(1, count);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * magnitude >= raw) {
      step = m * magnitude;
      break;
    }
  std::vector<double> out;
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9 && out.size() < 50; v += step)
    out.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
  return out;
}

// Widens an empty or degenerate range so that scaling divides by a positive
// width.
void widen(double& lo, double& hi) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
  if (hi - lo < 1e-12 * std::max(1.0, std::abs(lo))) {
    const double pad = std::max(0.5, std::abs(lo) * 1e-3);
    lo -= pad;
    hi += pad;
  }
}

// ------------------------------------------------------------------- colours

struct Rgb {
  double r, g, b;
};

std::string hex(Rgb c) {
  char buffer[8];
  auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
  return buffer;
}

Rgb rgb(const std::string& hex_colour) {
  const auto part = [&](std::size_t at) { return double(std::stoi(hex_colour.substr(at, 2), nullptr, 16)); };
  return {part(1), part(3), part(5)};
}

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

constexpr Rgb grey{200, 200, 200}, concordant_down{8, 81, 156}, concordant_up{165, 15, 21};

// The colour of a subject by its posterior of being concordant up or down:
// grey for none, the direction's colour for certainty.
std::string concordance_colour(double up, double down) {
  const double p = std::clamp(up + down, 0.0, 1.0);
  return hex(mix(grey, up >= down ? concordant_up : concordant_down, p));
}

// One colour per class. With sign codes the classes below the null are
// blues (the outermost darkest), the null greens, the classes above reds, so
// that they read as the concordance colours do; without codes, a palette.
std::vector<std::string> class_colours(const FitReport& r) {
  static constexpr const char* palette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b",
                                            "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#d62728"};
  static constexpr const char* downs[] = {"#08519c", "#4292c6", "#9ecae1"};
  static constexpr const char* nulls[] = {"#238b45", "#74c476", "#006d2c"};
  static constexpr const char* ups[] = {"#a50f15", "#ef3b2c", "#fc9272"};
  const std::size_t K = r.n_classes, J = r.table.n_dims;
  std::vector<std::string> out(K);
  for (std::size_t k = 0; k < K; ++k) out[k] = palette[k % std::size(palette)];
  if (!r.class_signs || r.class_signs->size() != K) return out;
  const Params& p = r.result.params;
  std::vector<double> mean(K, 0.0);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t j = 0; j < J; ++j) mean[k] += p.mu[j * K + k] / double(J);
  for (int code : {-1, 0, 1}) {
    std::vector<std::size_t> group;
    for (std::size_t k = 0; k < K; ++k)
      if ((*r.class_signs)[k] == code) group.push_back(k);
    // Outermost first: the lowest mean below the null, the highest above.
    std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
      return code < 0 ? mean[a] < mean[b] : mean[a] > mean[b];
    });
    const char* const* shades = code < 0 ? downs : code == 0 ? nulls : ups;
    for (std::size_t i = 0; i < group.size(); ++i) out[group[i]] = shades[i % 3];
  }
  return out;
}

// --------------------------------------------------------------- the drawing

// A plot area on the page with its data ranges; with log_y the y range is of
// positive counts on a log scale.
struct Panel {
  double left, top, width, height;
  double x_lo, x_hi, y_lo, y_hi;
  bool log_y = false;

  double x(double v) const { return left + (v - x_lo) / (x_hi - x_lo) * width; }
  double y(double v) const {
    if (!log_y) return top + height - (v - y_lo) / (y_hi - y_lo) * height;
    // Below the range (0 included) lands a little under the frame, where the
    // clip hides it, without coordinates running off to infinity.
    const double lo = std::log10(y_lo), hi = std::log10(y_hi);
    const double lv = v > 0 ? std::max(std::log10(v), lo - 0.5) : lo - 0.5;
    return top + height - (lv - lo) / (hi - lo) * height;
  }
  double bottom() const { return top + height; }
  double right() const { return left + width; }
};

struct AxisStyle {
  std::string title, x_label, y_label;
  bool x_labels = true, y_labels = true;  // tick labels
  double font = 12;
  int x_ticks = 6, y_ticks = 4;
};

class Svg {
 public:
  std::string s;

  void text(double x, double y, const std::string& t, const char* anchor, double font = 12, const char* weight = nullptr,
            const char* cls = nullptr, const char* fill = nullptr) {
    s += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\"";
    if (font != 12) s += " font-size=\"" + num(font) + "\"";
    if (weight) s += std::string(" font-weight=\"") + weight + "\"";
    if (cls) s += std::string(" class=\"") + cls + "\"";
    if (fill) s += std::string(" fill=\"") + fill + "\"";
    s += ">" + xml_text(t) + "</text>\n";
  }

  void vertical_text(double x, double y, const std::string& t, double font = 12) {
    s += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"middle\" transform=\"rotate(-90 " + num(x) + " " +
         num(y) + ")\"" + (font != 12 ? " font-size=\"" + num(font) + "\"" : std::string()) + " class=\"y-label\">" +
         xml_text(t) + "</text>\n";
  }

  void line(double x1, double y1, double x2, double y2, const char* colour, double width = 1,
            const char* extra = "") {
    s += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
         "\" stroke=\"" + colour + "\"" + (width != 1 ? " stroke-width=\"" + num(width) + "\"" : std::string()) + extra +
         "/>\n";
  }

  void rect(double x, double y, double w, double h, const std::string& fill, const char* extra = "") {
    s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(0.0, w)) + "\" height=\"" +
         num(std::max(0.0, h)) + "\" fill=\"" + fill + "\"" + extra + "/>\n";
  }

  // Opens a panel's group, frame and clip; close() ends the group.
  void open(const Panel& p, const std::string& cls, const std::string& id) {
    s += "<g class=\"" + cls + "\" id=\"" + id + "\">\n";
    s += "<clipPath id=\"clip-" + id + "\"><rect x=\"" + num(p.left) + "\" y=\"" + num(p.top) + "\" width=\"" +
         num(p.width) + "\" height=\"" + num(p.height) + "\"/></clipPath>\n";
    rect(p.left, p.top, p.width, p.height, "#fff", " class=\"frame\" stroke=\"#444\"");
  }
  void close() { s += "</g>\n"; }

  // Tick marks (every panel), tick labels and axis labels where asked.
  void axes(const Panel& p, const AxisStyle& a) {
    const double font = a.font;
    s += "<g class=\"x-ticks\">\n";
    for (double v : ticks(p.x_lo, p.x_hi, a.x_ticks)) {
      line(p.x(v), p.bottom(), p.x(v), p.bottom() + 4, "#444", 1, " class=\"tick\"");
      if (a.x_labels) text(p.x(v), p.bottom() + 5 + font, tick_text(v), "middle", font);
    }
    s += "</g>\n<g class=\"y-ticks\">\n";
    if (p.log_y) {
      for (double v = 1; v <= p.y_hi * (1 + 1e-12); v *= 10) {
        if (v < p.y_lo) continue;
        line(p.left, p.y(v), p.right(), p.y(v), "#ececec", 1, " class=\"grid\"");
        line(p.left - 4, p.y(v), p.left, p.y(v), "#444", 1, " class=\"tick\"");
        if (a.y_labels) text(p.left - 6, p.y(v) + font / 3, count_text(v), "end", font);
      }
    } else {
      for (double v : ticks(p.y_lo, p.y_hi, a.y_ticks)) {
        line(p.left - 4, p.y(v), p.left, p.y(v), "#444", 1, " class=\"tick\"");
        if (a.y_labels) text(p.left - 6, p.y(v) + font / 3, tick_text(v), "end", font);
      }
    }
    s += "</g>\n";
    if (!a.title.empty())
      text(p.left, p.top - 6, fit_text(a.title, p.width, font + 1), "start", font + 1, "bold", "title");
    if (!a.x_label.empty()) text(p.left + p.width / 2, p.bottom() + 2 * font + 12, a.x_label, "middle", font, nullptr, "x-label");
    if (!a.y_label.empty()) vertical_text(p.left - 3.6 * font - 8, p.top + p.height / 2, a.y_label, font);
  }

  // A polyline through the finite points, clipped to the panel.
  void curve(const Panel& p, const std::string& id, const std::vector<double>& xs, const std::vector<double>& ys,
             const std::string& colour, double width, const char* dash = nullptr) {
    s += "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" + num(width) + "\"" +
         (dash ? std::string(" stroke-dasharray=\"") + dash + "\"" : std::string()) + " clip-path=\"url(#clip-" + id +
         ")\" points=\"";
    for (std::size_t i = 0; i < xs.size(); ++i)
      if (std::isfinite(xs[i]) && std::isfinite(ys[i])) s += num(p.x(xs[i])) + "," + num(p.y(ys[i])) + " ";
    s += "\"/>\n";
  }
};

// --------------------------------------------------------------- the figures

// Every dimension's histogram on one value range and one set of bins, and
// each class's density scaled to the dimension's observed cells.
struct Histograms {
  double lo = 0, hi = 1, bin_width = 1;
  std::size_t bins = 1;
  std::vector<std::vector<double>> counts;  // J x bins
  std::vector<double> xs;                   // where the curves are drawn
  std::vector<std::vector<std::vector<double>>> curves;  // J x K x xs
  std::vector<std::vector<double>> totals;               // J x xs
  std::vector<double> shares;                            // K: each class's share of a dimension
  double count_hi = 1;                                   // the top of the count axis
};

Histograms histograms(const FitReport& r, std::size_t bin_cap, int samples) {
  const Table& t = r.table;
  const Params& prm = r.result.params;
  const std::size_t N = t.n_subjects, J = t.n_dims, K = r.n_classes;
  Histograms h;
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (double v : t.values)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  widen(lo, hi);
  const double pad = (hi - lo) * 0.03;
  h.lo = lo - pad;
  h.hi = hi + pad;
  h.bins = std::clamp<std::size_t>(std::size_t(std::sqrt(double(N))), 20, bin_cap);
  h.bin_width = (h.hi - h.lo) / double(h.bins);

  // Prior share of class k on one dimension: its diagonal pattern plus the
  // non-diagonal patterns that put class k there, mass * (w_k - w_k^J) / (1 -
  // sum w^J) of the mass; mass / K under the exchangeable prior, with no
  // K^(J-1) to overflow. It is the same on every dimension.
  const std::vector<double>& w = prm.background_weights;
  double z = 1.0;
  for (double wk : w) z -= std::pow(wk, double(J));
  h.shares.resize(K);
  for (std::size_t k = 0; k < K; ++k) {
    const double spread = w.empty() || !(z > 0) ? 1.0 / double(K) : (w[k] - std::pow(w[k], double(J))) / z;
    h.shares[k] = prm.pi_diag[k] + prm.mass() * spread;
  }

  h.xs.resize(std::size_t(samples));
  for (int i = 0; i < samples; ++i) h.xs[std::size_t(i)] = h.lo + (h.hi - h.lo) * i / (samples - 1);
  h.counts.assign(J, std::vector<double>(h.bins, 0.0));
  h.curves.assign(J, std::vector<std::vector<double>>(K, std::vector<double>(h.xs.size())));
  h.totals.assign(J, std::vector<double>(h.xs.size(), 0.0));
  // One pass over the table in its order; counts kept as integers, bins of
  // one dimension side by side.
  std::vector<std::size_t> tally(J * h.bins, 0), observed_cells(J, 0);
  for (std::size_t s = 0; s < N; ++s) {
    const double* row = t.values.data() + s * J;
    for (std::size_t j = 0; j < J; ++j) {
      const double v = row[j];
      if (!std::isfinite(v)) continue;  // a missing cell
      ++observed_cells[j];
      ++tally[j * h.bins + std::min(h.bins - 1, std::size_t((v - h.lo) / h.bin_width))];
    }
  }
  double top = 1;
  for (std::size_t j = 0; j < J; ++j) {
    const double observed = double(observed_cells[j]);  // the curves are scaled to the cells observed
    for (std::size_t b = 0; b < h.bins; ++b) h.counts[j][b] = double(tally[j * h.bins + b]);
    const double max_count = *std::max_element(h.counts[j].begin(), h.counts[j].end());
    double max_curve = 0;
    for (std::size_t k = 0; k < K; ++k) {
      const double m = prm.mu[j * K + k], var = prm.sigma2[j * K + k];
      for (std::size_t i = 0; i < h.xs.size(); ++i) {
        const double d = h.xs[i] - m;
        const double c = observed * h.bin_width * h.shares[k] * std::exp(-d * d / (2 * var)) / std::sqrt(2 * pi * var);
        h.curves[j][k][i] = c;
        h.totals[j][i] += c;
        if (std::isfinite(c)) max_curve = std::max(max_curve, c);
      }
    }
    // A very narrow class would flatten the histograms; its peak is clipped.
    top = std::max({top, max_count, std::min(max_curve, 1.5 * max_count)});
  }
  h.count_hi = top * 2.5;  // room above the highest bar on the log axis
  return h;
}

void histogram_panel(Svg& svg, const FitReport& r, const Histograms& h, const std::vector<std::string>& colours,
                     std::size_t j, const Panel& p, const AxisStyle& style) {
  const std::string id = "dimension-" + std::to_string(j + 1);
  svg.open(p, "histogram", id);
  svg.axes(p, style);
  svg.s += "<g class=\"bars\" clip-path=\"url(#clip-" + id + ")\">\n";
  for (std::size_t b = 0; b < h.bins; ++b) {
    const double c = h.counts[j][b];
    if (c <= 0) continue;
    const double x0 = p.x(h.lo + h.bin_width * double(b)), x1 = p.x(h.lo + h.bin_width * double(b + 1));
    svg.rect(x0, p.y(c), x1 - x0, p.bottom() - p.y(c), bar_fill, " stroke=\"#bdbdbd\" stroke-width=\"0.5\"");
  }
  svg.s += "</g>\n";
  const double stroke = p.width < 300 ? 1.2 : 1.6;
  for (std::size_t k = 0; k < r.n_classes; ++k) svg.curve(p, id, h.xs, h.curves[j][k], colours[k], stroke);
  svg.curve(p, id, h.xs, h.totals[j], sum_colour, stroke * 0.8, "4 3");
  svg.close();
}

void loglik_panel(Svg& svg, const FitReport& r, const Panel& frame) {
  const std::vector<double>& hist = r.result.loglik_history;
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < hist.size(); ++i)
    if (std::isfinite(hist[i])) xs.push_back(double(i)), ys.push_back(hist[i]);
  double y_lo = ys.empty() ? 0 : *std::min_element(ys.begin(), ys.end());
  double y_hi = ys.empty() ? 1 : *std::max_element(ys.begin(), ys.end());
  widen(y_lo, y_hi);
  Panel p = frame;
  p.x_lo = 0;
  p.x_hi = std::max(1.0, double(hist.size()) - 1);
  p.y_lo = y_lo - (y_hi - y_lo) * 0.05;
  p.y_hi = y_hi + (y_hi - y_lo) * 0.08;
  svg.open(p, "loglik", "loglik");
  AxisStyle style;
  style.title = "log-likelihood by iteration";
  style.x_label = "iteration";
  style.font = 10;
  style.x_ticks = 4;
  style.y_ticks = 4;
  svg.axes(p, style);
  svg.curve(p, "loglik", xs, ys, "#000", 1.4);
  svg.close();
}

// How a scatter plot draws one subject: by its posterior of being concordant
// (blue down, red up, grey neither); without a class coded 0, by its
// posterior of being in one class on every dimension, in that class's colour.
struct PointStyle {
  std::string colour;
  double strength;  // the posterior the colour shows
  bool strong;      // drawn larger
};

PointStyle point_style(const FitReport& r, const std::vector<std::string>& colours, std::size_t s) {
  if (r.concordance) {
    const Concordance& c = *r.concordance;
    return {concordance_colour(c.up[s], c.down[s]), 1 - c.local_fdr[s], c.local_fdr[s] < 0.5};
  }
  const std::size_t K = r.n_classes;
  const std::vector<double>& diagonal = r.result.subjects.diagonal_posterior;
  if (diagonal.size() != r.table.n_subjects * K) return {hex(mix(grey, {0, 0, 0}, 0.3)), 0, false};
  std::size_t best = 0;
  for (std::size_t k = 1; k < K; ++k)
    if (diagonal[s * K + k] > diagonal[s * K + best]) best = k;
  const double p = std::clamp(diagonal[s * K + best], 0.0, 1.0);
  return {hex(mix(grey, rgb(colours[best]), p)), p, p > 0.5};
}

// The subjects a scatter plot draws: all of them up to a bound; beyond it an
// even sample along the ranking by local FDR, so that every level of
// concordance keeps its share. The weakest colours first, so that the
// concordant ones are drawn on top.
std::vector<std::size_t> scatter_subjects(const FitReport& r, const std::vector<std::string>& colours,
                                          std::size_t& shown) {
  constexpr std::size_t cap = 6000;
  const std::size_t N = r.table.n_subjects;
  std::vector<std::size_t> out;
  if (N <= cap) {
    out.resize(N);
    std::iota(out.begin(), out.end(), std::size_t{0});
  } else {
    for (std::size_t i = 0; i < cap; ++i) {
      const std::size_t at = i * N / cap;
      out.push_back(r.concordance ? r.concordance->order[at] : at);
    }
  }
  std::vector<double> strength(N, 0.0);
  for (std::size_t s : out) strength[s] = point_style(r, colours, s).strength;
  std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
    return strength[a] != strength[b] ? strength[a] < strength[b] : a < b;
  });
  shown = out.size();
  return out;
}

void scatter_panel(Svg& svg, const FitReport& r, const Histograms& h, const std::vector<std::string>& colours,
                   const std::vector<std::size_t>& subjects, std::size_t a, std::size_t b, const Panel& frame) {
  const Table& t = r.table;
  const std::size_t J = t.n_dims;
  Panel p = frame;
  p.x_lo = p.y_lo = h.lo;
  p.x_hi = p.y_hi = h.hi;
  const std::string id = "pair-" + std::to_string(a + 1) + "-" + std::to_string(b + 1);
  svg.open(p, "scatter", id);
  AxisStyle style;
  style.title = t.dim_names[b] + " against " + t.dim_names[a];
  style.x_label = fit_text(t.dim_names[a], p.width, 12);
  style.y_label = fit_text(t.dim_names[b], p.height, 12);
  style.x_ticks = style.y_ticks = 5;
  svg.axes(p, style);
  // The diagonal: the same value on both dimensions.
  svg.s += "<line x1=\"" + num(p.x(h.lo)) + "\" y1=\"" + num(p.y(h.lo)) + "\" x2=\"" + num(p.x(h.hi)) + "\" y2=\"" +
           num(p.y(h.hi)) + "\" stroke=\"#e0e0e0\"/>\n";
  svg.s += "<g class=\"points\" clip-path=\"url(#clip-" + id + ")\">\n";
  for (std::size_t s : subjects) {
    const double x = t.values[s * J + a], y = t.values[s * J + b];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    const PointStyle style = point_style(r, colours, s);
    svg.s += "<circle cx=\"" + num(p.x(x)) + "\" cy=\"" + num(p.y(y)) + "\" r=\"" + (style.strong ? "2.2" : "1.6") +
             "\" fill=\"" + style.colour + "\"/>\n";
  }
  svg.s += "</g>\n";
  svg.close();
}

// The local FDRs of all subjects on a log count axis, with the cut of the
// list at the FDR level marked.
void local_fdr_panel(Svg& svg, const FitReport& r, const Panel& frame) {
  const Concordance& c = *r.concordance;
  constexpr std::size_t bins = 50;
  std::vector<double> counts(bins, 0.0);
  for (std::size_t s = 0; s < c.local_fdr.size(); ++s)
    if (c.observed.empty() || c.observed[s] > 0)
      counts[std::min(bins - 1, std::size_t(std::clamp(c.local_fdr[s], 0.0, 1.0) * double(bins)))] += 1;
  Panel p = frame;
  p.x_lo = 0;
  p.x_hi = 1;
  p.log_y = true;
  p.y_lo = 0.6;
  p.y_hi = std::max(1.0, *std::max_element(counts.begin(), counts.end())) * 8;  // room for the note
  svg.open(p, "local-fdr", "local-fdr");
  AxisStyle style;
  style.title = "local FDR of each subject";
  style.x_label = "local FDR (1 - posterior of concordance)";
  style.y_label = "subjects (log scale)";
  svg.axes(p, style);
  svg.s += "<g class=\"bars\" clip-path=\"url(#clip-local-fdr)\">\n";
  for (std::size_t b = 0; b < bins; ++b) {
    if (counts[b] <= 0) continue;
    const double x0 = p.x(double(b) / bins), x1 = p.x(double(b + 1) / bins);
    svg.rect(x0, p.y(counts[b]), x1 - x0, p.bottom() - p.y(counts[b]), bar_fill,
             " stroke=\"#bdbdbd\" stroke-width=\"0.5\"");
  }
  svg.s += "</g>\n";
  // The note stands at the top, on the side of the line with more room.
  const std::size_t n = c.list_size(r.fdr_level);
  const double cut = n > 0 ? c.local_fdr[c.order[n - 1]] : 0.0;
  const bool right = cut < 0.5;
  const double x = right ? p.right() - 6 : p.left + 6;
  const char* anchor = right ? "end" : "start";
  const std::string first = "list at FDR " + tick_text(r.fdr_level) + ": " + std::to_string(n) + " subjects";
  svg.text(x, p.top + 15, fit_text(first, p.width - 12, 11), anchor, 11, nullptr, "threshold-label", "#d62728");
  if (n > 0) {
    svg.line(p.x(cut), p.top, p.x(cut), p.bottom(), "#d62728", 1.5, " stroke-dasharray=\"5 3\" class=\"threshold\"");
    svg.text(x, p.top + 29, fit_text("(local FDR \xE2\x89\xA4 " + sig(cut) + ")", p.width - 12, 11), anchor, 11, nullptr,
             "threshold-label", "#d62728");
  }
  svg.close();
}

// Each class's mean on every dimension, with a bar of one standard
// deviation: what the small multiples show, in one panel.
void means_panel(Svg& svg, const FitReport& r, const std::vector<std::string>& colours, const Panel& frame) {
  const std::size_t J = r.table.n_dims, K = r.n_classes;
  const Params& prm = r.result.params;
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (std::size_t i = 0; i < J * K; ++i) {
    const double sd = std::sqrt(prm.sigma2[i]);
    if (std::isfinite(prm.mu[i]) && std::isfinite(sd)) lo = std::min(lo, prm.mu[i] - sd), hi = std::max(hi, prm.mu[i] + sd);
  }
  widen(lo, hi);
  Panel p = frame;
  p.x_lo = 0.5;
  p.x_hi = double(J) + 0.5;
  p.y_lo = lo - (hi - lo) * 0.04;
  p.y_hi = hi + (hi - lo) * 0.04;
  svg.open(p, "means", "means");
  AxisStyle style;
  style.title = "class means by dimension (bars: one standard deviation)";
  style.x_label = "dimension";
  style.y_label = "class mean";
  style.x_ticks = std::min(int(J), 10);
  style.y_ticks = 5;
  svg.axes(p, style);
  // Classes side by side within each dimension.
  const double step = std::min(6.0, p.width / double(J) / double(K + 1));
  for (std::size_t k = 0; k < K; ++k) {
    const double shift = (double(k) - double(K - 1) / 2) * step;
    std::vector<double> xs(J), ys(J);
    svg.s += "<g class=\"class-means\" clip-path=\"url(#clip-means)\">\n";
    for (std::size_t j = 0; j < J; ++j) {
      const double m = prm.mu[j * K + k], sd = std::sqrt(prm.sigma2[j * K + k]);
      if (!std::isfinite(m) || !std::isfinite(sd)) continue;
      const double x = p.x(double(j + 1)) + shift;
      svg.line(x, p.y(m - sd), x, p.y(m + sd), colours[k].c_str(), 1, " stroke-opacity=\"0.6\"");
      svg.s += "<circle cx=\"" + num(x) + "\" cy=\"" + num(p.y(m)) + "\" r=\"2\" fill=\"" + colours[k] + "\"/>\n";
    }
    svg.s += "</g>\n";
  }
  svg.close();
}

// The pairs of dimensions the concordance panel shows: every pair up to
// three, otherwise up to three disjoint neighbours.
std::vector<std::pair<std::size_t, std::size_t>> scatter_pairs(std::size_t J) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (J < 2) return out;
  if (J <= 3) {
    for (std::size_t a = 0; a < J; ++a)
      for (std::size_t b = a + 1; b < J; ++b) out.emplace_back(a, b);
    return out;
  }
  for (std::size_t a = 0; a + 1 < J && out.size() < 3; a += 2) out.emplace_back(a, a + 1);
  if (J % 2 == 1 && out.size() < 3) out.emplace_back(0, J - 1);
  return out;
}

// The header: what was fitted, and the legend of the histograms (and of the
// scatter plots' colours), in `width` pixels; returns its height.
double header(Svg& svg, const FitReport& r, const Histograms& h, const std::vector<std::string>& colours, double width,
              bool scatter) {
  const Table& t = r.table;
  const std::size_t K = r.n_classes;
  const std::string title = "exlatent fit of " + r.data_name;
  svg.text(16, 24, fit_text(title, width - 24, 15), "start", 15, "bold", "title");
  std::string line = std::to_string(t.n_subjects) + " subjects \xC3\x97 " + std::to_string(t.n_dims) +
                     " dimensions, K = " + std::to_string(K) + "; log-likelihood " + fixed_text(r.result.loglik, 3) +
                     " after " + std::to_string(r.result.iterations) + " iterations (" + ending_text(r.result.ending) +
                     ")";
  svg.text(16, 44, fit_text(line, width - 24, 12), "start");
  line = "non-diagonal mass " + sig(r.result.params.mass()) + "; " +
         (!has_null_class(r.class_signs)         ? "no class coded 0 (null)"
          : r.null == NullModel::Empirical ? "the null fitted per dimension"
                                           : "the null N(0, 1)") +
         "; counts on a log scale, every panel on the same axes";
  svg.text(16, 62, fit_text(line, width - 24, 12), "start");

  // Legend entries flow left to right and wrap.
  struct Entry {
    std::string label;
    std::string colour;
    int kind;  // 0 bar, 1 line, 2 dashed line
  };
  std::vector<Entry> entries{{"observations", bar_fill, 0}};
  for (std::size_t k = 0; k < K; ++k)
    entries.push_back({fit_text(r.class_names[k], 260, 12) + ": weight " + sig(r.result.params.pi_diag[k]) + " (diagonal), share " +
                           sig(h.shares[k]) + " of each dimension",
                       colours[k], 1});
  entries.push_back({"sum of the classes", sum_colour, 2});
  double x = 16, y = 86;
  svg.s += "<g class=\"legend\">\n";
  for (Entry& e : entries) {
    e.label = fit_text(e.label, width - 16 - 30 - 22, 12);  // never over the log-likelihood panel
    const double w = 30 + text_width(e.label, 12) + 22;
    if (x > 16 && x + w > width) x = 16, y += 20;
    if (e.kind == 0)
      svg.rect(x, y - 9, 22, 10, e.colour, " stroke=\"#bdbdbd\"");
    else
      svg.line(x, y - 4, x + 22, y - 4, e.colour.c_str(), 2.2, e.kind == 2 ? " stroke-dasharray=\"4 3\"" : "");
    svg.text(x + 28, y, e.label, "start", 12, nullptr, "legend-entry");
    x += w;
  }
  svg.s += "</g>\n";
  if (scatter && r.concordance) {
    // The scatter plots' colour scale: concordant down, none, concordant up.
    y += 26;
    svg.s += "<g class=\"colour-key\">\n";
    svg.text(16, y, "points: posterior of concordance", "start");
    const double x0 = 16 + text_width("points: posterior of concordance", 12) + 14, cell = 9;
    svg.text(x0, y, "down 1", "start");
    const double bar = x0 + text_width("down 1", 12) + 6;
    for (int i = -10; i <= 10; ++i) {
      const double p = std::abs(i) / 10.0;
      svg.rect(bar + (i + 10) * cell, y - 10, cell, 11, concordance_colour(i > 0 ? p : 0, i < 0 ? p : 0));
    }
    svg.text(bar + 10.5 * cell, y + 13, "0", "middle", 10);
    svg.text(bar + 21 * cell + 6, y, "1 up", "start");
    svg.s += "</g>\n";
    y += 8;
  } else if (scatter && !r.result.subjects.diagonal_posterior.empty()) {
    y += 26;
    svg.text(16, y, "points: the posterior of one class on every dimension, in the class's colour (no class is coded 0)",
             "start", 12, nullptr, "colour-key");
  }
  return y + 16;
}

void document_start(Svg& svg, double width, double height) {
  svg.s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) +
           "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
}

// Up to six dimensions: a large panel each, the concordance scatter plots.
std::string large_layout(const FitReport& r) {
  const std::size_t J = r.table.n_dims;
  const Histograms h = histograms(r, 80, 240);
  const std::vector<std::string> colours = class_colours(r);
  constexpr double page = 1200, loglik_w = 330, loglik_h = 170;
  const auto pairs = scatter_pairs(J);

  Svg body;
  const double head = std::max(loglik_h + 10, header(body, r, h, colours, page - loglik_w, !pairs.empty()));
  loglik_panel(body, r, Panel{page - loglik_w + 70, 34, loglik_w - 90, loglik_h - 34 - 44, 0, 1, 0, 1});

  const std::size_t cols = J <= 3 ? J : J == 4 ? 2 : 3;
  const std::size_t rows = (J + cols - 1) / cols;
  const double cell_w = page / double(cols), cell_h = 290;
  for (std::size_t j = 0; j < J; ++j) {
    const double left = cell_w * double(j % cols), top = head + cell_h * double(j / cols);
    Panel p{left + 78, top + 30, cell_w - 78 - 22, cell_h - 30 - 52, h.lo, h.hi, 0.6, h.count_hi, true};
    AxisStyle style;
    style.title = r.table.dim_names[j];
    style.x_label = "value";
    style.y_label = "count (log scale)";
    style.x_ticks = cols == 1 ? 10 : cols == 2 ? 8 : 6;
    histogram_panel(body, r, h, colours, j, p, style);
  }
  double bottom = head + cell_h * double(rows);
  if (r.concordance || !pairs.empty()) {
    const double cell = 340;
    std::size_t shown = 0;
    const std::vector<std::size_t> subjects =
        pairs.empty() ? std::vector<std::size_t>{} : scatter_subjects(r, colours, shown);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Panel p{cell * double(i) + 78, bottom + 30, cell - 82, cell - 82, 0, 1, 0, 1};  // square
      scatter_panel(body, r, h, colours, subjects, pairs[i].first, pairs[i].second, p);
    }
    const double used = cell * double(pairs.size());
    if (r.concordance && page - used >= 420)
      local_fdr_panel(body, r, Panel{used + 78, bottom + 30, page - used - 78 - 22, cell - 30 - 52, 0, 1, 0, 1});
    else if (r.concordance && J < rows * cols)  // in the grid's free cell
      local_fdr_panel(body, r, Panel{cell_w * double(J % cols) + 78, head + cell_h * double(rows - 1) + 30,
                                     cell_w * double(rows * cols - J) - 78 - 22, cell_h - 30 - 52, 0, 1, 0, 1});
    if (!pairs.empty() && shown < r.table.n_subjects)
      body.text(16, bottom + cell + 4,
                "scatter plots: " + std::to_string(shown) + " of " + std::to_string(r.table.n_subjects) +
                    " subjects, an even sample along the ranking by local FDR",
                "start", 11);
    bottom += cell + 14;
  }
  Svg svg;
  document_start(svg, page, bottom);
  svg.s += body.s;
  svg.s += "</svg>\n";
  return svg.s;
}

// More dimensions: small multiples in a grid on one scale, the local FDRs.
std::string grid_layout(const FitReport& r) {
  const std::size_t J = r.table.n_dims;
  const Histograms h = histograms(r, 60, 120);
  const std::vector<std::string> colours = class_colours(r);
  const std::size_t cols = std::size_t(std::ceil(std::sqrt(double(J))));
  const std::size_t rows = (J + cols - 1) / cols;
  constexpr double grid_left = 76, grid_right = 16;
  const double cell_w = std::max(90.0, (1400 - grid_left - grid_right) / double(cols));
  const double page = grid_left + grid_right + cell_w * double(cols);
  const double cell_h = std::max(72.0, std::min(cell_w * 0.62, 1000.0 / double(rows)));
  constexpr double loglik_w = 330, loglik_h = 170;

  Svg body;
  const double head = std::max(loglik_h + 10, header(body, r, h, colours, page - loglik_w, false));
  loglik_panel(body, r, Panel{page - loglik_w + 70, 34, loglik_w - 90, loglik_h - 34 - 44, 0, 1, 0, 1});
  for (std::size_t j = 0; j < J; ++j) {
    const double left = grid_left + cell_w * double(j % cols), top = head + cell_h * double(j / cols);
    Panel p{left + 4, top + 17, cell_w - 10, cell_h - 17 - 6, h.lo, h.hi, 0.6, h.count_hi, true};
    AxisStyle style;
    style.title = r.table.dim_names[j];
    style.font = 10;
    style.x_labels = j + cols >= J;  // the lowest panel of its column
    style.y_labels = j % cols == 0;
    style.x_ticks = std::max(4, int(p.width / 40));
    histogram_panel(body, r, h, colours, j, p, style);
  }
  double bottom = head + cell_h * double(rows) + 18;
  const double grid_h = cell_h * double(rows);
  body.vertical_text(22, head + grid_h / 2, "count (log scale)");
  body.text(grid_left + cell_w * double(cols) / 2, bottom + 10, "value", "middle", 12, nullptr, "x-label");
  bottom += 24;
  {
    constexpr double hgt = 300;
    const double half = std::floor(page / 2);
    if (r.concordance) local_fdr_panel(body, r, Panel{78, bottom + 30, half - 78 - 22, hgt - 30 - 52, 0, 1, 0, 1});
    const double left = r.concordance ? half : 0;
    means_panel(body, r, colours, Panel{left + 78, bottom + 30, half - 78 - 22, hgt - 30 - 52, 0, 1, 0, 1});
    bottom += hgt;
  }
  Svg svg;
  document_start(svg, page, bottom + 10);
  svg.s += body.s;
  svg.s += "</svg>\n";
  return svg.s;
}

}  // namespace

void write_plot(std::FILE* out, const FitReport& r) {
  const std::string doc = r.table.n_dims <= 6 ? large_layout(r) : grid_layout(r);
  std::fwrite(doc.data(), 1, doc.size(), out);
}

}  // namespace exlatent::cli
