// Image staging's request reading and the clipboard's PNG check: the headers and the body of a
// staged image, and the attachment request of the page. The first byte picks the headers' split;
// an accepted image is a PNG whose header sizes are within the limits, and a well-formed PNG
// always has a size.
#include <string>

#include "app_lib/dictation_anywhere/pipeline.hpp"
#include "app_lib/dictation_anywhere/pipeline_attachments.hpp"
#include "base/json/record.hpp"
#include "fuzz_support.hpp"

namespace da = app_lib::dictation_anywhere;
namespace flights = da::pipeline::flights;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  // Four header values separated by new lines, then the body.
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const auto end = input.find('\n', at);
    if (end == std::string_view::npos) break;
    parts.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  const std::vector<std::uint8_t> body(data + std::min(at, size), data + size);
  auto header = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= parts.size() || parts[i] == "-") return std::nullopt;
    return parts[i];
  };

  flights::Pipeline pipeline;
  (void)pipeline.mark_stop("r", std::nullopt);
  flights::StageRequest request{body, header(0), header(1), header(2), header(3)};
  if (flights::stage_image(pipeline, request, 1'000'000)) {
    auto png_size = flights::png_size(body);
    fuzz::check(png_size.has_value(), "a staged image without a PNG header");
    fuzz::check(png_size->first <= 4096 && png_size->second <= 4096, "a staged image over 4096 pixels");
    fuzz::check(body.size() <= flights::kMaxStagedBytes, "a staged image over 8 MiB");
  }
  if (auto deadline = flights::parse_stage_deadline(input))
    fuzz::check(*deadline <= flights::kMaxStageDeadline, "a deadline above 2^53 - 1");
  const std::vector<std::uint8_t> whole(data, data + size);
  if (da::png_well_formed(whole)) fuzz::check(flights::png_size(whole).has_value(), "a well-formed PNG without a size");

  if (auto attachments = base::json::read_text<flights::AttachmentRequest>(input)) {
    fuzz::check(base::json::read_text<flights::AttachmentRequest>(base::json::to_text(*attachments)).has_value(),
                "an attachment request that does not read back");
  }
  return 0;
}
