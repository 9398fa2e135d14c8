#include "vkc/worker_metrics.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>

namespace velk::vkc {
namespace {

// One sample line, as much of it as the worker view needs.
struct Sample {
  std::string_view name;
  std::string version;  // the value of a label named "version", unescaped
  double value = 0;
};

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the characters of `line` one by one from the front.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : rest_(line) {}

  bool AtEnd() const { return rest_.empty(); }
  bool Take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Skips blanks; true when there was at least one.
  bool SkipBlanks() {
    size_t n = 0;
    while (n < rest_.size() && isBlank(rest_[n])) ++n;
    rest_.remove_prefix(n);
    return n > 0;
  }
  // A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*); a label name is the same
  // without colons, which this scanner does not tell apart.
  std::string_view Name() {
    if (rest_.empty() || !isNameStart(rest_.front())) return {};
    size_t n = 1;
    while (n < rest_.size() && isNameChar(rest_[n])) ++n;
    std::string_view name = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return name;
  }
  // A double-quoted label value with the escapes \\, \" and \n.
  bool QuotedValue(std::string& out) {
    if (!Take('"')) return false;
    while (!rest_.empty()) {
      char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '"') return true;
      if (c == '\\') {
        if (rest_.empty()) return false;
        char e = rest_.front();
        rest_.remove_prefix(1);
        if (e == 'n') {
          out += '\n';
        } else if (e == '\\' || e == '"') {
          out += e;
        } else {
          return false;
        }
        continue;
      }
      out += c;
    }
    return false;
  }
  // Everything up to the next blank or the end.
  std::string_view Token() {
    size_t n = 0;
    while (n < rest_.size() && !isBlank(rest_[n])) ++n;
    std::string_view token = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return token;
  }

 private:
  std::string_view rest_;
};

// A sample value: a decimal or exponent number, "+Inf", "-Inf" or "NaN".
bool parseValue(std::string_view text, double& value) {
  if (text == "+Inf" || text == "Inf") {
    value = HUGE_VAL;
    return true;
  }
  if (text == "-Inf") {
    value = -HUGE_VAL;
    return true;
  }
  if (text == "NaN") {
    value = std::nan("");
    return true;
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars would also take "inf" and "nan" in any case; the format has
  // only the spellings above.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) {
      return false;
    }
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

bool parseTimestamp(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// name [{label="value",...}] value [timestamp]
bool scanSample(std::string_view line, Sample& sample) {
  LineScanner in(line);
  sample.name = in.Name();
  if (sample.name.empty()) return false;
  in.SkipBlanks();
  if (in.Take('{')) {
    for (;;) {
      in.SkipBlanks();
      if (in.Take('}')) break;
      std::string_view label = in.Name();
      if (label.empty() || label.find(':') != std::string_view::npos) return false;
      in.SkipBlanks();
      if (!in.Take('=')) return false;
      in.SkipBlanks();
      std::string value;
      if (!in.QuotedValue(value)) return false;
      if (label == "version") sample.version = std::move(value);
      in.SkipBlanks();
      if (in.Take('}')) break;
      if (!in.Take(',')) return false;
    }
    in.SkipBlanks();
  }
  if (!parseValue(in.Token(), sample.value)) return false;
  if (!in.SkipBlanks()) return in.AtEnd();
  if (in.AtEnd()) return true;
  if (!parseTimestamp(in.Token())) return false;
  in.SkipBlanks();
  return in.AtEnd();
}

// A whole number from 0 up to what the type holds.
template <class Int>
bool wholeNumber(double value, Int& out) {
  if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value >= 9.2e18) {
    return false;
  }
  out = static_cast<Int>(value);
  return true;
}

// Takes `sample` into `m`; false when a gauge the view uses has a value it
// cannot have.
bool apply(const Sample& sample, WorkerMetrics& m) {
  const std::string_view name = sample.name;
  int64_t n = 0;
  auto count = [&](std::optional<int64_t>& field, bool zero_is_unknown) {
    if (!wholeNumber(sample.value, n)) return false;
    field = zero_is_unknown && n == 0 ? std::nullopt : std::optional<int64_t>(n);
    return true;
  };
  auto flag = [&](bool& field) {
    if (sample.value != 0 && sample.value != 1) return false;
    field = sample.value == 1;
    return true;
  };
  if (name == "vexd_simulations_running") return count(m.running, false);
  if (name == "vexd_simulations_max") return count(m.max, false);
  if (name == "vexd_start_time_seconds") return count(m.started, true);
  if (name == "vexd_last_booking_attempt_timestamp_seconds") return count(m.last_booking, true);
  if (name == "vexd_booking_paused") return flag(m.paused);
  if (name == "vexd_installation_pending") return flag(m.install_pending);
  if (name == "vexd_disk_low") return flag(m.disk_low);
  if (name == "vexd_disk_free_bytes") {
    uint64_t bytes = 0;
    if (!wholeNumber(sample.value, bytes)) return false;
    m.disk_free_bytes = bytes;
    return true;
  }
  if (name == "vexd_simulator_info") {
    if (!sample.version.empty()) m.simulator = sample.version;
    return true;
  }
  return true;
}

}  // namespace

Result<WorkerMetrics> ParseWorkerMetrics(std::string_view page) {
  WorkerMetrics metrics;
  bool any_vexd = false;
  size_t line_no = 0;
  while (!page.empty()) {
    const size_t end = page.find('\n');
    std::string_view line = page.substr(0, end);
    page.remove_prefix(end == std::string_view::npos ? page.size() : end + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    Sample sample;
    if (!scanSample(line, sample)) {
      return Error(EINVAL, fmt::format("not metrics: line {}", line_no));
    }
    if (!apply(sample, metrics)) return Error(EINVAL, fmt::format("bad value: line {}", line_no));
    any_vexd = any_vexd || sample.name.starts_with("vexd_");
  }
  if (!any_vexd) return Error(EINVAL, "no vexd metrics");
  return metrics;
}

}  // namespace velk::vkc
