#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "text.hpp"

namespace exlatent::cli {
namespace {

constexpr double page_width = 960, panel_height = 250, title_height = 40;
constexpr double margin_left = 64, margin_right = 16, margin_top = 28, margin_bottom = 36;
constexpr const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
constexpr double pi = 3.14159265358979323846;

std::string num(double v) { return fixed_text(v, 2); }

const char* class_colour(std::size_t k) { return palette[k % std::size(palette)]; }

// About `count` round tick values covering [lo, hi].
std::vector<double> ticks(double lo, double hi, int count) {
  const double raw = (hi - lo) / count;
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

std::string tick_text(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// A plot area on the page with its data ranges.
struct Panel {
  double left, top, width, height;
  double x_lo, x_hi, y_lo, y_hi;

  double x(double v) const { return left + (v - x_lo) / (x_hi - x_lo) * width; }
  double y(double v) const { return top + height - (v - y_lo) / (y_hi - y_lo) * height; }
};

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

class Svg {
 public:
  explicit Svg(std::FILE* out) : out_(out) {}

  void axes(const Panel& p, const std::string& title, const std::string& x_label, int id) {
    std::fprintf(out_, "<g>\n<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"none\" stroke=\"#444\"/>\n",
                 num(p.left).c_str(), num(p.top).c_str(), num(p.width).c_str(), num(p.height).c_str());
    std::fprintf(out_, "<clipPath id=\"clip%d\"><rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\"/></clipPath>\n", id,
                 num(p.left).c_str(), num(p.top).c_str(), num(p.width).c_str(), num(p.height).c_str());
    for (double v : ticks(p.x_lo, p.x_hi, 6)) {
      std::fprintf(out_, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#444\"/>\n", num(p.x(v)).c_str(),
                   num(p.top + p.height).c_str(), num(p.x(v)).c_str(), num(p.top + p.height + 4).c_str());
      text(p.x(v), p.top + p.height + 16, tick_text(v), "middle");
    }
    for (double v : ticks(p.y_lo, p.y_hi, 4)) {
      std::fprintf(out_, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#444\"/>\n", num(p.left - 4).c_str(),
                   num(p.y(v)).c_str(), num(p.left).c_str(), num(p.y(v)).c_str());
      text(p.left - 6, p.y(v) + 4, tick_text(v), "end");
    }
    text(p.left, p.top - 8, title, "start", "bold");
    text(p.left + p.width / 2, p.top + p.height + 30, x_label, "middle");
    std::fputs("</g>\n", out_);
  }

  void text(double x, double y, const std::string& s, const char* anchor, const char* weight = "normal") {
    std::fprintf(out_, "<text x=\"%s\" y=\"%s\" text-anchor=\"%s\" font-weight=\"%s\">%s</text>\n", num(x).c_str(),
                 num(y).c_str(), anchor, weight, xml_text(s).c_str());
  }

  // A polyline through the finite points; non-finite ones are left out.
  void line(const Panel& p, const std::vector<double>& xs, const std::vector<double>& ys, const char* colour,
            int clip, const char* dash = nullptr) {
    std::fprintf(out_, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.6\"%s%s%s clip-path=\"url(#clip%d)\" points=\"",
                 colour, dash ? " stroke-dasharray=\"" : "", dash ? dash : "", dash ? "\"" : "", clip);
    for (std::size_t i = 0; i < xs.size(); ++i)
      if (std::isfinite(xs[i]) && std::isfinite(ys[i]))
        std::fprintf(out_, "%s,%s ", num(p.x(xs[i])).c_str(), num(p.y(ys[i])).c_str());
    std::fputs("\"/>\n", out_);
  }

  void bar(const Panel& p, double x0, double x1, double count) {
    std::fprintf(out_, "<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"#d9d9d9\" stroke=\"#bdbdbd\"/>\n",
                 num(p.x(x0)).c_str(), num(p.y(count)).c_str(), num(std::max(0.0, p.x(x1) - p.x(x0))).c_str(),
                 num(std::max(0.0, p.y(0) - p.y(count))).c_str());
  }

 private:
  std::FILE* out_;
};

void loglik_panel(Svg& svg, const FitReport& r, double top) {
  const std::vector<double>& h = r.result.loglik_history;
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < h.size(); ++i)
    if (std::isfinite(h[i])) xs.push_back(double(i)), ys.push_back(h[i]);
  double y_lo = ys.empty() ? 0 : *std::min_element(ys.begin(), ys.end());
  double y_hi = ys.empty() ? 1 : *std::max_element(ys.begin(), ys.end());
  widen(y_lo, y_hi);
  double x_hi = std::max(1.0, double(h.size()) - 1);
  const Panel p{margin_left, top + margin_top, page_width - margin_left - margin_right,
                panel_height - margin_top - margin_bottom, 0, x_hi, y_lo, y_hi + (y_hi - y_lo) * 0.05};
  svg.axes(p, "log-likelihood by iteration", "iteration", 0);
  svg.line(p, xs, ys, "#000", 0);
}

void dimension_panel(Svg& svg, const FitReport& r, std::size_t j, double left, double top, double width) {
  const Table& t = r.table;
  const Params& prm = r.result.params;
  const std::size_t N = t.n_subjects, J = t.n_dims, K = r.n_classes;
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (std::size_t s = 0; s < N; ++s) lo = std::min(lo, t.values[s * J + j]), hi = std::max(hi, t.values[s * J + j]);
  widen(lo, hi);
  const std::size_t bins = std::clamp<std::size_t>(std::size_t(std::sqrt(double(N))), 5, 60);
  const double bin_width = (hi - lo) / double(bins);
  std::vector<double> counts(bins, 0.0);
  double observed = 0;  // the curves are scaled to the cells observed
  for (std::size_t s = 0; s < N; ++s) {
    const double v = t.values[s * J + j];
    if (std::isnan(v)) continue;  // a missing cell
    observed += 1;
    counts[std::min(bins - 1, std::size_t((v - lo) / bin_width))] += 1;
  }
  const double max_count = *std::max_element(counts.begin(), counts.end());

  // Prior share of class k on one dimension: its diagonal pattern plus the
  // non-diagonal patterns that put class k there, mass * (w_k - w_k^J) / (1 -
  // sum w^J) of the mass; mass / K under the exchangeable prior, with no
  // K^(J-1) to overflow.
  const std::vector<double>& w = prm.background_weights;
  double z = 1.0;
  for (double wk : w) z -= std::pow(wk, double(J));
  constexpr int samples = 240;
  std::vector<double> xs(samples), total(samples, 0.0);
  std::vector<std::vector<double>> curves(K, std::vector<double>(samples));
  double max_curve = 0;
  for (int i = 0; i < samples; ++i) xs[i] = lo + (hi - lo) * i / (samples - 1);
  for (std::size_t k = 0; k < K; ++k) {
    const double share = prm.pi_diag[k] + (w.empty() ? prm.mass() / double(K)
                                                      : prm.mass() * (w[k] - std::pow(w[k], double(J))) / z);
    const double m = prm.mu[j * K + k], v = prm.sigma2[j * K + k];
    for (int i = 0; i < samples; ++i) {
      const double d = xs[i] - m;
      curves[k][i] = observed * bin_width * share * std::exp(-d * d / (2 * v)) / std::sqrt(2 * pi * v);
      total[i] += curves[k][i];
      if (std::isfinite(curves[k][i])) max_curve = std::max(max_curve, curves[k][i]);
    }
  }
  // A very narrow class would flatten the histogram; its peak is clipped.
  const double y_hi = std::max({1.0, max_count, std::min(max_curve, 1.5 * max_count)}) * 1.08;
  const Panel p{left + margin_left, top + margin_top, width - margin_left - margin_right,
                panel_height - margin_top - margin_bottom, lo, hi, 0, y_hi};
  const int clip = int(j) + 1;
  svg.axes(p, t.dim_names[j], "observation", clip);
  for (std::size_t b = 0; b < bins; ++b) svg.bar(p, lo + bin_width * b, lo + bin_width * (b + 1), counts[b]);
  for (std::size_t k = 0; k < K; ++k) svg.line(p, xs, curves[k], class_colour(k), clip);
  svg.line(p, xs, total, "#000", clip, "4 3");
}

}  // namespace

void write_plot(std::FILE* out, const FitReport& r) {
  const std::size_t J = r.table.n_dims, K = r.n_classes;
  const std::size_t rows = (J + 1) / 2;
  const double height = title_height + panel_height * double(1 + rows);
  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%s\" height=\"%s\" viewBox=\"0 0 %s %s\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n",
               num(page_width).c_str(), num(height).c_str(), num(page_width).c_str(), num(height).c_str());
  Svg svg(out);
  std::string title = "exlatent fit of " + r.data_name + ": " + std::to_string(r.table.n_subjects) + " subjects, K = " +
                      std::to_string(K) + ", log-likelihood " + fixed_text(r.result.loglik, 3);
  svg.text(16, 20, title, "start", "bold");
  // Legend under the title, right-aligned: one swatch per class, and the dashed sum.
  double x = std::max(page_width / 2, page_width - margin_right - 90.0 * double(K + 1));
  for (std::size_t k = 0; k <= K; ++k, x += 90) {
    const char* colour = k < K ? class_colour(k) : "#000";
    std::fprintf(out, "<line x1=\"%s\" y1=\"34\" x2=\"%s\" y2=\"34\" stroke=\"%s\" stroke-width=\"2\"%s/>\n",
                 num(x).c_str(), num(x + 18).c_str(), colour, k < K ? "" : " stroke-dasharray=\"4 3\"");
    svg.text(x + 22, 38, k < K ? r.class_names[k] : "sum", "start");
  }
  loglik_panel(svg, r, title_height);
  const double half = page_width / 2;
  for (std::size_t j = 0; j < J; ++j)
    dimension_panel(svg, r, j, (j % 2) * half, title_height + panel_height * double(1 + j / 2), half);
  std::fputs("</svg>\n", out);
}

}  // namespace exlatent::cli
