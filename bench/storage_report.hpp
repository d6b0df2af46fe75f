// How the storage benchmark reports: numbers as text, and its figures, each
// printed as it is measured beside its goal and reference, then gathered in
// one table whose columns are the sizes of the run, side by side, so that
// what grows with the store shows along a row.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service_run_support.hpp"

namespace velmorinth_bench {

// 1234567 -> "1,234,567".
inline std::string count_text(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// KB, MB and GB are 10^3, 10^6 and 10^9 bytes.
inline std::string bytes_text(double b) {
  char buf[32];
  if (b >= 1e9) std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  else if (b >= 1e6) std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  else if (b >= 1e3) std::snprintf(buf, sizeof buf, "%.1f KB", b / 1e3);
  else std::snprintf(buf, sizeof buf, "%.0f B", b);
  return buf;
}

inline std::string fixed(double v, const char* unit, int decimals = 1) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, unit);
  return buf;
}

inline std::string list_text(const std::vector<double>& values, const char* unit, int decimals = 1) {
  std::string out;
  for (double v : values) out += (out.empty() ? "" : ", ") + fixed(v, unit, decimals);
  return out;
}

inline std::string mib_text(double mib) { return count_text(static_cast<size_t>(mib + 0.5)) + " MiB"; }

// A rate to the nearest whole one ("1,695").
inline std::string rate_text(double per_second) { return count_text(static_cast<size_t>(std::max(0.0, per_second) + 0.5)); }

// A goal that differs by size ({300,000: 0.8, 1,000,000: 0.6}): the one of
// `size`, when it has one.
inline std::optional<double> goal_at(const std::map<size_t, double>& goals, size_t size) {
  auto it = goals.find(size);
  if (it == goals.end()) return std::nullopt;
  return it->second;
}

// Rows of figures, each with one goal and one reference (which may name
// sizes), and a value at some of the run's sizes.
class SizeTable {
 public:
  explicit SizeTable(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {}

  // Declares a row; a row's figures are added at its sizes with `add`.
  void row(const std::string& name, std::string goal, std::string reference) {
    if (find(name) == nullptr) rows_.push_back({name, std::move(goal), std::move(reference), {}});
  }

  // The row's value at `size` (one of the run's sizes), printed at once;
  // `met` is nullopt where no goal holds at that size or nothing can be
  // judged.
  void add(const std::string& name, size_t size, const std::string& value, std::optional<bool> met = std::nullopt) {
    Row* r = find(name);
    if (r == nullptr) {
      row(name, "none", "n/a");
      r = find(name);
    }
    std::printf("%s at %s: %s (goal %s; reference %s)%s\n", name.c_str(), count_text(size).c_str(), value.c_str(),
                r->goal.c_str(), r->reference.c_str(), met ? (std::string(": ") + verdict(*met)).c_str() : "");
    std::fflush(stdout);
    r->cells[size] = {value, met};
  }

  // One markdown table: a column for each size, then the goal and the
  // reference; a cell's verdict follows its value. Rows with no value are
  // left out.
  void print() const {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> head = {"figure"};
    for (size_t s : sizes_) head.push_back(count_text(s));
    head.push_back("goal");
    head.push_back("reference");
    lines.push_back(head);
    for (const Row& r : rows_) {
      if (r.cells.empty()) continue;
      std::vector<std::string> line = {r.name};
      for (size_t s : sizes_) {
        auto it = r.cells.find(s);
        line.push_back(it == r.cells.end() ? "-"
                                           : it->second.first + (it->second.second ? std::string(": ") + verdict(*it->second.second) : ""));
      }
      line.push_back(r.goal);
      line.push_back(r.reference);
      lines.push_back(std::move(line));
    }
    std::vector<size_t> width(head.size(), 0);
    for (const auto& line : lines) {
      for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    std::printf("\n");
    for (size_t k = 0; k < lines.size(); ++k) {
      std::string out = "|";
      for (size_t i = 0; i < lines[k].size(); ++i) {
        out += " " + lines[k][i] + std::string(width[i] - lines[k][i].size(), ' ') + " |";
      }
      std::printf("%s\n", out.c_str());
      if (k == 0) {
        std::string rule = "|";
        for (size_t w : width) rule += std::string(w + 2, '-') + "|";
        std::printf("%s\n", rule.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  struct Row {
    std::string name, goal, reference;
    std::map<size_t, std::pair<std::string, std::optional<bool>>> cells;  // by size
  };
  Row* find(const std::string& name) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.name == name; });
    return it == rows_.end() ? nullptr : &*it;
  }

  std::vector<size_t> sizes_;
  std::vector<Row> rows_;
};

}  // namespace velmorinth_bench
