// Decoding one 7z folder's packed stream, for the coded header and for members alike.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "archive/sevenzip_streams_info.hpp"
#include "codec/lzma_sink.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

enum class SevenZipCoder : std::uint8_t { Copy, Lzma, Lzma2, Other };

SevenZipCoder sevenzip_coder(std::span<const std::uint8_t> coder_id);

// Decodes an LZMA or LZMA2 folder from its packed bytes in `file` into `sink`, with the
// folder's unpack size as the declared output size. The decoders' refusals come back as they
// are; a read failure of the packed bytes that the decode survived is refused with
// `read_failure` (io). Other coders are the caller's to refuse.
Status decode_sevenzip_folder(const SharedFile& file, const SevenZipFolder& folder, DecodeSink& sink,
                              std::string_view read_failure);

}  // namespace kolvatine
