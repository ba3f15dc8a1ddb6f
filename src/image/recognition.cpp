/*
 * Chooses an image format from a device's first bytes and opens it. recognize_image_format asks
 * each adapter to probe the same ProbeInput and keeps only the answers with the highest nonzero
 * confidence. A single claim names the format, a single refusal fails the open, and no answer or a
 * tie falls back to raw. open_image_with skips recognition and instead asks the declared adapter
 * whether the head fits before it opens the device.
 */
#include "image/recognition.hpp"

#include <algorithm>

#include "common/format_text.hpp"
#include "image/raw_image.hpp"

namespace kolvatine {

namespace {

// Any answer other than a Claim or a ClaimRefusal counts as confidence 0.
std::uint8_t confidence_of(const ImageClaim& claim) {
  if (const Claim* c = std::get_if<Claim>(&claim)) return c->confidence;
  if (const ClaimRefusal* r = std::get_if<ClaimRefusal>(&claim)) return r->confidence;
  return 0;
}

const std::vector<std::string>& evidence_of(const ImageClaim& claim) {
  // The static empty list lets every path return a reference.
  static const std::vector<std::string> none;
  if (const Claim* c = std::get_if<Claim>(&claim)) return c->evidence;
  if (const ClaimRefusal* r = std::get_if<ClaimRefusal>(&claim)) return r->evidence;
  return none;
}

}  // namespace

std::vector<std::string> indent_evidence_lines(std::vector<std::string> lines) {
  for (std::string& line : lines) line.insert(0, "  ");
  return lines;
}

ImageRecognition recognize_image_format(std::span<const ImageAdapter* const> adapters, const ProbeInput& input) {
  std::uint8_t best = 0;
  std::vector<std::pair<const ImageAdapter*, ImageClaim>> kept;
  for (const ImageAdapter* adapter : adapters) {
    ImageClaim answer = adapter->probe(input);
    if (std::holds_alternative<NoClaim>(answer)) continue;
    const std::uint8_t confidence = confidence_of(answer);
    // Confidence 0 is ignored even for a refusal. A lower answer is dropped, and an equal one
    // joins the kept set.
    if (confidence == 0 || confidence < best) continue;
    // With confidences 40, 70, 70 in that order, 40 is kept first, cleared when 70 arrives, and
    // two answers remain at 70, which is ambiguous.
    if (confidence > best) {
      best = confidence;
      kept.clear();
    }
    kept.emplace_back(adapter, std::move(answer));
  }
  if (kept.empty()) return NoWinner{{"no image-format signatures found"}};
  if (kept.size() == 1) {
    auto& [adapter, answer] = kept.front();
    if (Claim* c = std::get_if<Claim>(&answer)) return RecognizedClaim{adapter, std::move(c->evidence), c->confidence};
    // Kept answers are never NoClaim, so an answer that is not a Claim is taken to be a
    // ClaimRefusal.
    ClaimRefusal& r = std::get<ClaimRefusal>(answer);
    return RecognizedRefusal{&adapter->descriptor(), std::move(r.evidence), std::move(r.reason), r.category, r.confidence};
  }
  // A tie is not settled by adapter order; the evidence of every competitor is listed under the
  // shared confidence.
  NoWinner ambiguous;
  ambiguous.evidence.push_back(format_text("image-format recognition is ambiguous at confidence {}", best));
  for (auto& [adapter, answer] : kept) {
    ambiguous.evidence.push_back(format_text("competing format '{}':", adapter->descriptor().id));
    for (std::string& line : indent_evidence_lines(evidence_of(answer))) ambiguous.evidence.push_back(std::move(line));
  }
  return ambiguous;
}

Result<ProbeInput> read_probe_input(Device& device, const std::optional<std::string>& name) {
  ProbeInput input;
  input.size = device.len();
  input.name = name;
  input.head.resize(std::min<std::uint64_t>(input.size, PROBE_HEAD_BYTES));
  // An empty device skips the read and gives an empty head.
  if (!input.head.empty()) KV_CHECK(device.read_at(0, input.head));
  return input;
}

Result<OpenedImage> discover_and_open_image(std::span<const ImageAdapter* const> adapters,
                                            std::unique_ptr<HostDevice> device, const std::optional<std::string>& name) {
  const ProbeInput input = KV_TRY(read_probe_input(*device, name));
  ImageRecognition recognition = recognize_image_format(adapters, input);
  if (RecognizedClaim* claim = std::get_if<RecognizedClaim>(&recognition)) {
    std::unique_ptr<DiskImage> image = KV_TRY(claim->adapter->open(std::move(device), name));
    return OpenedImage{std::move(image), &claim->adapter->descriptor()};
  }
  // A winning refusal fails the open instead of falling back to raw, so a damaged image is not
  // handled as a plain disk.
  if (RecognizedRefusal* refusal = std::get_if<RecognizedRefusal>(&recognition))
    return fail(invalid_image_error_owned(refusal->category, refusal->descriptor->id, std::move(refusal->reason)));
  // No winner, or an ambiguity: the artifact is the disk.
  std::unique_ptr<DiskImage> image = KV_TRY(raw_adapter().open(std::move(device), name));
  return OpenedImage{std::move(image), &raw_adapter().descriptor()};
}

Result<OpenedImage> open_image_with(const ImageAdapter& adapter, std::unique_ptr<HostDevice> device,
                                    const std::optional<std::string>& name, std::string_view subject) {
  const ProbeInput input = KV_TRY(read_probe_input(*device, name));
  // The declaration is checked before the device is moved into the adapter; if the check fails,
  // the device is released here.
  KV_CHECK(adapter.check_declaration(input, subject));
  std::unique_ptr<DiskImage> image = KV_TRY(adapter.open(std::move(device), name));
  return OpenedImage{std::move(image), &adapter.descriptor()};
}

// Adapters that do not override this accept a declaration exactly when their own probe would;
// RawAdapter overrides it to accept always.
Status ImageAdapter::check_declaration(const ProbeInput& input, std::string_view subject) const {
  return check_declaration_by_probe(*this, input, subject);
}

Status check_declaration_by_probe(const ImageAdapter& adapter, const ProbeInput& input, std::string_view subject) {
  ImageClaim answer = adapter.probe(input);
  const FormatDescriptor& d = adapter.descriptor();
  // A claim of any confidence is enough to accept the declaration.
  if (std::holds_alternative<Claim>(answer)) return {};
  // A refusal keeps its own category and reason, and when the probe makes no claim the result is
  // InvalidImage naming the subject and the format.
  if (ClaimRefusal* r = std::get_if<ClaimRefusal>(&answer))
    return fail(invalid_image_error_owned(r->category, d.id, std::move(r->reason)));
  return fail(invalid_image_error_owned(
      ErrorCategory::InvalidImage, d.id,
      format_text("{} was declared '{}' and the evidence does not bear                      it: nothing in the "
                  "artifact matches what a {} records",
                  subject, d.id, d.name)));
}

}  // namespace kolvatine
