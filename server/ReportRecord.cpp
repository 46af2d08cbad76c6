#include "server/ReportRecord.h"

#include <algorithm>
#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <sstream>

#include "protocol/Cause.h"

namespace pellucid::server {

namespace {

namespace pt = boost::property_tree;

constexpr std::array<std::string_view, 5> kOutcomes = {"upgrader_started", "nothing_to_do",
                                                       "not_offered", "cancelled", "failed"};
constexpr std::array<std::string_view, 5> kStages = {"list", "download", "unpack", "confirm",
                                                     "launch"};

bool AllOf(std::string_view text, const char* allowed) {
  return std::all_of(text.begin(), text.end(), [allowed](char c) {
    return std::string_view(allowed).find(c) != std::string_view::npos;
  });
}

constexpr const char* kHex = "0123456789abcdef";

std::optional<std::int64_t> Count(std::string_view text) {
  constexpr std::size_t kMaxDigits = 18;
  if (text.empty() || text.size() > kMaxDigits || !AllOf(text, "0123456789")) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

struct TField {
  std::string_view Name;
  // False when the value is not of the field's form; the record takes it otherwise.
  std::function<bool(const pt::ptree&, TReportRecord&)> Take;
};

TField Text(std::string_view name, std::string TReportRecord::*member,
            std::function<bool(std::string_view)> valid) {
  return {name, [member, valid = std::move(valid)](const pt::ptree& node, TReportRecord& record) {
            if (!node.empty()) return false;
            const std::string& value = node.data();
            if (!valid(value)) return false;
            record.*member = value;
            return true;
          }};
}

TField Number(std::string_view name, std::int64_t TReportRecord::*member) {
  return {name, [member](const pt::ptree& node, TReportRecord& record) {
            const std::optional<std::int64_t> value =
                node.empty() ? Count(node.data()) : std::nullopt;
            if (!value) return false;
            record.*member = *value;
            return true;
          }};
}

bool TakeStages(const pt::ptree& node, TReportRecord& record) {
  for (const auto& [name, value] : node) {
    if (std::find(kStages.begin(), kStages.end(), name) == kStages.end()) return false;
    const std::optional<std::int64_t> ms = value.empty() ? Count(value.data()) : std::nullopt;
    if (!ms) return false;
    record.StageMs[name] = *ms;
  }
  return true;
}

const std::vector<TField>& Fields() {
  static const std::vector<TField> fields = {
      {"format",
       [](const pt::ptree& node, TReportRecord&) { return node.empty() && node.data() == "1"; }},
      Text("id", &TReportRecord::Id,
           [](std::string_view v) { return v.size() == 32 && AllOf(v, kHex); }),
      Number("time", &TReportRecord::Time),
      Text("install_id", &TReportRecord::InstallId,
           [](std::string_view v) { return !v.empty() && v.size() <= 64 && AllOf(v, kHex); }),
      Text("release", &TReportRecord::Release,
           [](std::string_view v) { return v.empty() || (v.size() == 64 && AllOf(v, kHex)); }),
      Number("serial", &TReportRecord::Serial),
      Text("outcome", &TReportRecord::Outcome, IsOutcome),
      Text("cause", &TReportRecord::Cause,
           [](std::string_view v) {
             return !v.empty() && v.size() <= 40 && AllOf(v, "abcdefghijklmnopqrstuvwxyz-");
           }),
      Text("detail", &TReportRecord::Detail, [](std::string_view v) { return v.size() <= 1024; }),
      Text("transport", &TReportRecord::Transport,
           [](std::string_view v) { return v == "http" || v == "tcp"; }),
      Number("fetched_bytes", &TReportRecord::FetchedBytes),
      Number("full_bytes", &TReportRecord::FullBytes),
      Number("patched_files", &TReportRecord::PatchedFiles),
      Number("whole_files", &TReportRecord::WholeFiles),
      {"stage_ms", TakeStages},
      Text("version", &TReportRecord::Version,
           [](std::string_view v) { return v.size() <= 32 && AllOf(v, "0123456789."); }),
      Text("previous_handover", &TReportRecord::PreviousHandOver,
           [](std::string_view v) { return v.empty() || v == "took" || v == "not_taken"; }),
  };
  return fields;
}

}  // namespace

bool IsOutcome(std::string_view outcome) {
  return std::find(kOutcomes.begin(), kOutcomes.end(), outcome) != kOutcomes.end();
}

std::string_view CauseLabel(std::string_view cause) {
  return IsCauseCode(cause) ? cause : std::string_view("other");
}

TReportRead ReadReport(std::string_view body) {
  if (body.size() > kMaxReportBody) return {std::nullopt, "the report is larger than 16 KiB"};
  pt::ptree tree;
  try {
    std::istringstream in{std::string(body)};
    pt::read_json(in, tree);
  } catch (const pt::json_parser_error&) {
    return {std::nullopt, "the report is not JSON"};
  }
  if (!tree.data().empty()) return {std::nullopt, "the report is not a JSON object"};
  TReportRecord record;
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : tree) {
    const auto field = std::find_if(Fields().begin(), Fields().end(),
                                    [&name](const TField& f) { return f.Name == name; });
    if (name.empty() || field == Fields().end()) {
      return {std::nullopt, "unknown field \"" + name.substr(0, 40) + "\""};
    }
    if (std::find(seen.begin(), seen.end(), field->Name) != seen.end()) {
      return {std::nullopt, "field \"" + name + "\" given twice"};
    }
    seen.push_back(field->Name);
    if (!field->Take(value, record)) return {std::nullopt, "field \"" + name + "\" is not valid"};
  }
  for (const std::string_view needed : {"id", "install_id", "outcome", "cause", "transport"}) {
    if (std::find(seen.begin(), seen.end(), needed) == seen.end()) {
      return {std::nullopt, "field \"" + std::string(needed) + "\" is missing"};
    }
  }
  return {std::move(record), {}};
}

}  // namespace pellucid::server
