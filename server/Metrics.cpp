#include "server/Metrics.h"

#include <charconv>

namespace pellucid::server {

namespace {

constexpr std::array<std::string_view, 3> kOutcomeLabels = {"complete", "closed_by_client",
                                                            "failed"};

double SecondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The shortest text that reads back as the same double, as Prometheus parses it.
std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

class TWriter {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // label empty: a sample without labels.
  void Sample(std::string_view name, std::string_view label, std::string_view labelValue,
              std::string_view value) {
    text_ += name;
    if (!label.empty()) {
      text_ += '{';
      text_ += label;
      text_ += "=\"";
      text_ += EscapeLabelValue(labelValue);
      text_ += "\"}";
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::uint64_t Read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

TServerMetrics::TServerMetrics() : startTime_(SecondsSinceEpoch()) {}

void TServerMetrics::FileEnded(TFileOutcome outcome, std::chrono::steady_clock::duration took) {
  Add(files_[static_cast<std::size_t>(outcome)]);
  if (outcome != TFileOutcome::Complete) return;
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kDurationBounds.size() && seconds > kDurationBounds[bucket]) ++bucket;
  Add(durations_[bucket]);
  Add(durationNanoseconds_,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
}

std::string TServerMetrics::Exposition(std::size_t openConnections) const {
  TWriter out;
  out.Family("pellucidsync_connections_open", "gauge", "Client connections held now.");
  out.Sample("pellucidsync_connections_open", {}, {}, std::to_string(openConnections));
  out.Family("pellucidsync_connections_accepted_total", "counter",
             "Client connections admitted (refused ones are counted apart).");
  out.Sample("pellucidsync_connections_accepted_total", {}, {}, std::to_string(Read(accepted_)));
  out.Family("pellucidsync_connections_refused_total", "counter",
             "Connections refused on arrival, by the reason the log gives.");
  for (std::size_t i = 0; i < refused_.size(); ++i) {
    out.Sample("pellucidsync_connections_refused_total", "reason", kRefusalTexts[i],
               std::to_string(Read(refused_[i])));
  }
  out.Family("pellucidsync_connections_dropped_total", "counter",
             "Client connections the server dropped, by the reason the log gives.");
  for (std::size_t i = 0; i < dropped_.size(); ++i) {
    out.Sample("pellucidsync_connections_dropped_total", "reason", kDropTexts[i],
               std::to_string(Read(dropped_[i])));
  }
  out.Family("pellucidsync_list_requests_total", "counter", "Update list requests received.");
  out.Sample("pellucidsync_list_requests_total", {}, {}, std::to_string(Read(lists_)));
  out.Family("pellucidsync_files_sent_total", "counter",
             "File transfers begun, by how they ended.");
  for (std::size_t i = 0; i < files_.size(); ++i) {
    out.Sample("pellucidsync_files_sent_total", "outcome", kOutcomeLabels[i],
               std::to_string(Read(files_[i])));
  }
  out.Family("pellucidsync_sent_bytes_total", "counter",
             "Bytes sent to clients: lists, packet headers and file data.");
  out.Sample("pellucidsync_sent_bytes_total", {}, {}, std::to_string(Read(sentBytes_)));

  out.Family("pellucidsync_transfer_duration_seconds", "histogram",
             "Time a complete file transfer took, from opening the file to its last byte.");
  // Counted from the buckets themselves, so that +Inf and _count agree however the
  // transfers of other threads end meanwhile.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
    cumulative += Read(durations_[i]);
    out.Sample("pellucidsync_transfer_duration_seconds_bucket", "le", Number(kDurationBounds[i]),
               std::to_string(cumulative));
  }
  cumulative += Read(durations_.back());
  out.Sample("pellucidsync_transfer_duration_seconds_bucket", "le", "+Inf",
             std::to_string(cumulative));
  out.Sample("pellucidsync_transfer_duration_seconds_sum", {}, {},
             Number(static_cast<double>(Read(durationNanoseconds_)) / 1e9));
  out.Sample("pellucidsync_transfer_duration_seconds_count", {}, {}, std::to_string(cumulative));

  out.Family("pellucidsync_start_time_seconds", "gauge",
             "When the server started, in seconds since the Unix epoch.");
  out.Sample("pellucidsync_start_time_seconds", {}, {}, Number(startTime_));
  out.Family("pellucidsync_build_info", "gauge", "The server's version, as a label.");
  out.Sample("pellucidsync_build_info", "version", PELLUCIDSYNC_VERSION, "1");
  return out.Take();
}

std::string EscapeLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace pellucid::server
