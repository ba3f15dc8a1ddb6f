/*
 * Runs filesystem recognition over a probe source through an IdentificationBacking. A winner
 * becomes one finding spanning offset 0 to length; otherwise recognition's evidence moves into
 * lines and the result is empty.
 */
#include "image/filesystem_finding.hpp"

#include "filesystem/filesystem_recognition.hpp"
#include "io/identification_backing.hpp"

namespace kolvatine {

Result<std::vector<FilesystemFinding>> find_whole_content_filesystem(ProbeSource& source, std::uint64_t length,
                                                                     std::vector<std::string>& lines) {
  IdentificationBacking device(source);
  FilesystemRecognition recognition = KV_TRY(recognize_filesystem(device));
  if (!recognition.id) {
    for (std::string& line : recognition.evidence) lines.push_back(std::move(line));
    return std::vector<FilesystemFinding>{};
  }
  // The name is dereferenced unchecked whenever an id is present, and the evidence goes into the
  // finding rather than into lines.
  return std::vector<FilesystemFinding>{FilesystemFinding{*recognition.id, *recognition.name,
                                                          std::move(recognition.evidence), 0, length,
                                                          recognition.confidence}};
}

}  // namespace kolvatine
