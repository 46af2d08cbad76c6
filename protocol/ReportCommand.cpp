#include "protocol/ReportCommand.h"

#include "toolkit/Decimal.h"

namespace pellucid {

namespace {

constexpr std::string_view kOfferWord = "report-command=";

}  // namespace

std::string ReportCommandOffer() { return std::string(kOfferWord) + std::to_string(CMD_REPORT); }

std::optional<std::uint16_t> OfferedReportCommand(const std::vector<std::string>& offers) {
  for (const std::string& offer : offers) {
    if (!offer.starts_with(kOfferWord)) continue;
    const std::optional<std::int32_t> command =
        DecimalDigits<std::int32_t>(std::string_view(offer).substr(kOfferWord.size()));
    if (command && *command > 0 && *command <= 0xFFFF) return static_cast<std::uint16_t>(*command);
  }
  return std::nullopt;
}

bool ReportAcknowledged(std::string_view reply) {
  return reply.size() >= 3 && reply[0] == '2' && reply[1] >= '0' && reply[1] <= '9' &&
         reply[2] >= '0' && reply[2] <= '9';
}

}  // namespace pellucid
