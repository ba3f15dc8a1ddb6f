/*
 * Decodes one KryoFlux stream member in a single forward pass into absolute sample ticks, the
 * in-band position where each began, and the out-of-band records it meets, then derives index
 * markers, summary notes and a sample-clock check from the resulting KryoFluxStream.
 * decode_kryoflux_stream must run first: kryoflux_index_markers reads its transitions, positions
 * and stream_bytes together, and kryoflux_member_notes reads its counters and notes. Positions
 * count only in-band bytes, so out-of-band records never move them, which is what lets an index
 * record's stream position be matched against transition positions.
 */
#include "flux/containers/kryoflux_stream.hpp"

#include <algorithm>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

// Wraps a refusal as the unexpected value, so each check can return it directly from a
// Result-returning function.
std::unexpected<Error> refuse(std::string reason) {
  return fail(invalid_image_error_default(kKryoFluxFormat, std::move(reason)));
}

// Little-endian fields of out-of-band records; the caller has checked the bytes are there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Every out-of-band record opens with this byte. The same value also serves as the end-of-file
// type, read as the record's second byte, so kOutOfBand and kEndOfFile are told apart only by
// where they sit.
constexpr std::uint8_t kOutOfBand = 0x0D;
constexpr std::uint8_t kStreamInfo = 0x01;
constexpr std::uint8_t kIndex = 0x02;
constexpr std::uint8_t kStreamEnd = 0x03;
constexpr std::uint8_t kInfo = 0x04;
constexpr std::uint8_t kEndOfFile = 0x0D;

// Device information: "name=value" pairs separated by commas, up to the first NUL; the first
// piece without "=" ends the record.
void read_info(KryoFluxStream& stream, std::span<const std::uint8_t> payload) {
  // Bytes that are not valid UTF-8 are decoded lossily rather than refused, so device information
  // can never stop a member from being read.
  std::string text = decode_utf8_lossy(payload);
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const std::size_t equals = piece.find('=');
    // A payload with no '=' at all, including an empty one, adds nothing. Pairs before the first
    // piece without '=' are kept, so "a=1,junk,b=2" keeps only a.
    if (equals == std::string_view::npos) return;
    std::string name(trim_whitespace(piece.substr(0, equals)));
    std::string value(trim_whitespace(piece.substr(equals + 1)));
    // A later "sck" overwrites an earlier one, while info keeps every pair, duplicates included.
    if (name == "sck") stream.sample_clock = value;
    stream.info.emplace_back(std::move(name), std::move(value));
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<KryoFluxStream> decode_kryoflux_stream(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n > kKryoFluxLargestMember) {
    return refuse(format_text("'{}' is {} bytes; a KryoFlux stream member is bounded at {} bytes", name, n,
                              kKryoFluxLargestMember));
  }
  KryoFluxStream stream;
  // Every transition takes at least one byte: this bound is never exceeded, so the vectors are
  // filled without reallocating (and never hold two copies at once).
  stream.transitions.reserve(n);
  stream.positions.reserve(n);

  const std::uint8_t* const b = bytes.data();
  std::size_t at = 0;
  std::uint64_t tick = 0;
  // Overflow codes add up here and are folded into the next flux value, then cleared. An overflow
  // still pending when the member ends adds no transition.
  std::uint64_t overflow = 0;
  std::uint32_t position = 0;  // in-band bytes so far
  // Overflow codes and out-of-band records do not move it, so a transition preceded by overflow
  // codes is positioned where the first of them began.
  std::uint32_t code_end = 0;  // the position after the last flux or padding code
  // Set only by the end-of-file record. This is distinct from stream.stream_end, which the
  // transfer-end record sets.
  bool end_of_file = false;

  // Adds the pending overflow and the value with checked sums, so a tick that would pass 2^64
  // refuses the member rather than wrapping. Callers advance at, position and code_end only after
  // this returns, so the transition is recorded at the start of its own encoding.
  const auto flux = [&](std::uint64_t value) -> Status {
    const auto with_overflow = checked_add(tick, overflow);
    const auto next = with_overflow ? checked_add(*with_overflow, value) : std::nullopt;
    if (!next) return refuse(format_text("'{}' accumulates past what a tick can count", name));
    tick = *next;
    overflow = 0;
    stream.transitions.push_back(tick);
    stream.positions.push_back(code_end);
    return {};
  };

  // Runs of one- and two-byte flux values (Flux1 and Flux2), nearly all of a member, are read
  // in a loop of their own: no overflow is pending inside one, the tick stays clear of the top
  // by more than any value, and whether a value takes one byte or two is selected rather than
  // branched on, the data deciding it. Anything else goes to the code-by-code reading below.
  constexpr std::uint64_t kClearOfTheTop = UINT64_MAX - 0x10000;
  // Batches are staged on the stack and appended with one insert per vector, up to 256 transitions
  // at a time.
  constexpr std::size_t kBatch = 256;
  std::uint64_t batch_ticks[kBatch];
  std::uint32_t batch_positions[kBatch];
  while (at < n && !end_of_file) {
    // The fast loop never adds overflow, so it is entered only with none pending. A pending
    // overflow sends the next code to the slow path, whose flux call consumes it.
    if (overflow == 0) {
      std::size_t held = 0;
      // Two bytes must remain even for a one-byte code, which keeps the second byte of a Flux2 in
      // range; the member's last byte is left to the slow path. The tick check keeps the unchecked
      // addition from wrapping, since no Flux1 or Flux2 value exceeds 0x7FF.
      while (held < kBatch && n - at >= 2 && tick < kClearOfTheTop) {
        const std::uint32_t code = b[at];
        // Unsigned wrap-around makes this a single comparison: codes below 0x08 wrap to huge
        // values and pass, 0x08..0x0D give 0..5 and stop the batch, and 0x0E and up pass.
        if (code - 0x08u < 6u) break;  // padding, overflow, Flux3 or out-of-band
        const std::uint32_t two = code < 0x08 ? 1 : 0;
        // For example, bytes 03 20 give 0x320 = 800 ticks and consume two bytes, while byte 0x40
        // alone gives 64.
        tick += two != 0 ? (code << 8 | b[at + 1]) : code;
        batch_ticks[held] = tick;
        // Positions are taken before advancing, so each is where its code began, matching what
        // flux() records.
        batch_positions[held++] = position;
        at += 1 + two;
        position += 1 + two;
      }
      // With nothing held, control falls through so the code that stopped the batch is read below;
      // continuing here would loop without progress.
      if (held > 0) {
        stream.transitions.insert(stream.transitions.end(), batch_ticks, batch_ticks + held);
        stream.positions.insert(stream.positions.end(), batch_positions, batch_positions + held);
        code_end = position;
        continue;
      }
    }
    const std::uint8_t first = b[at];
    if (first >= 0x0E) {  // Flux1, by far the commonest code
      KV_CHECK(flux(first));
      at += 1;
      position += 1;
      code_end = position;
      continue;
    }
    switch (first) {
      case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
        if (n - at < 2) return refuse(format_text("'{}' ends inside a two-byte flux value", name));
        // For example, bytes 02 10 give 2*256+16 = 528 ticks, plus any pending overflow.
        KV_CHECK(flux(static_cast<std::uint64_t>(first) * 256 + b[at + 1]));
        at += 2;
        position += 2;
        code_end = position;
        break;
      case 0x08: case 0x09: case 0x0A: {
        // Codes 0x08, 0x09 and 0x0A take 1, 2 and 3 bytes in all, the code byte included.
        const std::size_t length = first - 0x07u;
        // A cut-short padding code leaves position where it was, so stream_bytes excludes its
        // bytes.
        if (n - at < length) {
          at = n;  // a padding code cut short ends the stream, without a word
          break;
        }
        ++stream.padding;
        at += length;
        position += static_cast<std::uint32_t>(length);
        code_end = position;
        break;
      }
      case 0x0B:
        // Overflow codes add no transition and leave code_end alone. They accumulate, so two in a
        // row add 131072 to the next value.
        overflow += 65536;
        at += 1;
        position += 1;
        break;
      case 0x0C:
        if (n - at < 3) return refuse(format_text("'{}' ends inside a three-byte flux value", name));
        // The code byte itself carries no value: bytes 0C 12 34 give 0x1234 = 4660 ticks.
        KV_CHECK(flux(static_cast<std::uint64_t>(b[at + 1]) * 256 + b[at + 2]));
        at += 3;
        position += 3;
        code_end = position;
        break;
      case kOutOfBand: {
        const std::size_t start = at;
        if (n - at < 2) return refuse(format_text("'{}' ends inside an out-of-band record header", name));
        const std::uint8_t type = b[at + 1];
        // The type is checked before the size field is needed, so a member that ends right after
        // the type byte still closes cleanly.
        if (type == kEndOfFile) {
          // The size field is not read: the record ends the stream.
          at = std::min(n, at + 4);
          end_of_file = true;
          break;
        }
        if (n - at < 4) return refuse(format_text("'{}' ends inside an out-of-band record header", name));
        const std::size_t size = le16(b + at + 2);
        // n - at is at least 4 here, so the subtraction cannot wrap.
        if (n - at - 4 < size) {
          return refuse(format_text("'{}' declares an out-of-band record of {} bytes at byte {}, which reaches past "
                                    "the {} bytes the member holds",
                                    name, size, start, n));
        }
        const auto payload = bytes.subspan(at + 4, size);
        at += 4 + size;
        switch (type) {
          case kStreamInfo:
            ++stream.transport_reads;
            break;
          case kIndex:
            if (size < 12) {
              return refuse(format_text(
                  "'{}' states an out-of-band record of {} bytes where three 32-bit values were declared", name,
                  size));
            }
            // The record keeps its whole payload as well as its first three fields; bytes past the
            // twelfth survive only in the payload. Its offset is the position of the record's 0x0D
            // byte in the member.
            stream.index.push_back({std::vector<std::uint8_t>(payload.begin(), payload.end()), le32(payload.data()),
                                    le32(payload.data() + 4), le32(payload.data() + 8), start});
            break;
          case kStreamEnd: {
            // Only the first eight bytes are read: the stream position where the transfer ended,
            // then the result code.
            if (size < 8) {
              return refuse(format_text(
                  "'{}' states an out-of-band record of {} bytes where two 32-bit values were declared", name, size));
            }
            const std::uint32_t result = le32(payload.data() + 4);
            stream.notes.push_back(
                format_text("transfer ended at stream position {} with result {}", le32(payload.data()), result));
            if (result != 0) {
              stream.findings.push_back(
                  {format_text("the capture tool declared transfer result {}, so this stream is not a clean read of "
                               "the position",
                               result),
                   "kryoflux-transfer-result"});
            }
            // Set whatever the result, so a nonzero result yields its own finding but never the
            // missing-transfer-result finding.
            stream.stream_end = true;
            break;
          }
          case kInfo:
            read_info(stream, payload);
            break;
          default:
            // For types it does not read, length includes the four header bytes (4 + size), while
            // the payload holds only the bytes after the header.
            stream.retained.push_back({format_text("oob-{:02x}", type), start, 4 + size,
                                       std::vector<std::uint8_t>(payload.begin(), payload.end())});
            break;
        }
        break;
      }
    }
  }

  // Counts in-band bytes only. It is therefore at most n, and it is the bound that index stream
  // positions are checked against.
  stream.stream_bytes = position;
  if (!end_of_file) {
    stream.findings.push_back({"the member ends without the end-of-stream record the capture tool writes, so what it "
                               "holds may be less than what was transferred",
                               "kryoflux-no-end-of-stream"});
  }
  if (!stream.stream_end) {
    stream.findings.push_back(
        {"the member declares no transfer result, so nothing in it says the read completed", "kryoflux-no-transfer-result"});
  }
  // Bytes after the end-of-file record are kept verbatim rather than decoded.
  if (end_of_file && at < n) {
    stream.retained.push_back({"trailing", at, n - at, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end())});
  }
  return stream;
}

// Relies on positions being nondecreasing, which holds because the decoder records each
// transition's start in byte order. upper_bound then counts the transitions whose encoding begins
// at or before the index position.
Result<std::vector<CaptureMarker>> kryoflux_index_markers(std::string_view name, const KryoFluxStream& stream) {
  std::vector<CaptureMarker> markers;
  markers.reserve(stream.index.size());
  const auto& positions = stream.positions;
  for (const KryoFluxIndexRecord& record : stream.index) {
    const std::uint32_t at = record.stream_position;
    if (at > stream.stream_bytes) {
      return refuse(format_text("'{}' records an index at stream position {}, which lies past the {} bytes of flux "
                                "the member holds",
                                name, at, stream.stream_bytes));
    }
    // The index fell inside the flux cell under way at that position; its sample counter counts
    // from the transition that opened the cell. Where a transition's encoding begins exactly at
    // the position, that cell is the one this transition closes; at the very end of the flux no
    // transition begins, and the cell under way is the one the last transition opened.
    const std::size_t through = static_cast<std::size_t>(std::upper_bound(positions.begin(), positions.end(), at) -
                                                         positions.begin());
    // For example, with positions [0, 1, 3] and stream_bytes 4: an index at 1 gives through 2 and
    // base transitions[0]; at 0, through is 1 and base stays 0, the start of the member; at 4,
    // through is 3 and base is transitions[2].
    std::uint64_t base = 0;
    if (at == stream.stream_bytes) {
      if (through >= 1) base = stream.transitions[through - 1];
    } else if (through >= 2) {
      base = stream.transitions[through - 2];
    }
    // Refuses rather than wrapping when the sample counter carries the tick past 2^64.
    const auto tick = checked_add<std::uint64_t>(base, record.sample_counter);
    if (!tick) return refuse(format_text("'{}' accumulates past what a tick can count", name));
    CaptureMarker marker;
    marker.tick = *tick;
    marker.kind = kIndexMarkerKind;
    marker.payload = record.payload;
    marker.namespace_ = kKryoFluxFormat;
    marker.statements.push_back(format_text("index record at byte {}: stream position {}, {} sample ticks into the "
                                            "flux cell measured there, index counter {}",
                                            record.offset, at, record.sample_counter, record.index_counter));
    markers.push_back(std::move(marker));
  }
  return markers;
}

// Reserves room for the summary plus the decoding's notes; the summary always comes first.
std::vector<std::string> kryoflux_member_notes(std::string_view name, const KryoFluxStream& stream) {
  std::vector<std::string> notes;
  notes.reserve(stream.notes.size() + 1);
  notes.push_back(format_text("read from KryoFlux stream member '{}': {} flux transitions over {} stream bytes, {} "
                              "index records, {} transport reads, {} padding records",
                              name, stream.transitions.size(), stream.stream_bytes, stream.index.size(),
                              stream.transport_reads, stream.padding));
  notes.insert(notes.end(), stream.notes.begin(), stream.notes.end());
  return notes;
}

// Accepts digits with an optional fractional part of at most 18 digits. "24." reads like "24",
// while "", ".5", "1e6" and anything with a second dot are refused.
Status check_kryoflux_sample_clock(std::string_view name, std::string_view declared) {
  const std::size_t dot = declared.find('.');
  const std::string_view whole = declared.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : declared.substr(dot + 1);
  const auto all_digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !all_digits(whole) || fraction.size() > 18 || !all_digits(fraction)) {
    return refuse(format_text("'{}' declares the sample clock as '{}', which states no rate", name, declared));
  }
  std::uint64_t value = 0;
  // Whole and fraction digits form one integer, so "12.50" gives value 1250 with a scale of 100.
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) {
      const auto shifted = checked_mul<std::uint64_t>(value, 10);
      const auto next = shifted ? checked_add<std::uint64_t>(*shifted, static_cast<std::uint64_t>(c - '0'))
                                : std::nullopt;
      if (!next) return refuse(format_text("'{}' declares a sample clock past what a rate can count", name));
      value = *next;
    }
  }
  // scale is 10 raised to the number of fraction digits, so value/scale is the declared rate.
  unsigned __int128 scale = 1;
  for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
  const unsigned __int128 stated = static_cast<unsigned __int128>(value) * kKryoFluxClockDenominator;
  const unsigned __int128 exact = scale * kKryoFluxClockNumerator;
  const unsigned __int128 distance = stated > exact ? stated - exact : exact - stated;
  // Cross-multiplied, a distance of at most denominator − 1 means the declared rate differs from
  // numerator/denominator by less than one unit of its last digit. For "12.5", the exact clock
  // must lie within less than 0.1 of 12.5.
  if (distance > kKryoFluxClockDenominator - 1) {
    return refuse(format_text("'{}' declares a sample clock of {} Hz, which disagrees with the {}/{} Hz this adapter "
                              "claims past the precision the stream itself stated",
                              name, declared, kKryoFluxClockNumerator, kKryoFluxClockDenominator));
  }
  return {};
}

}  // namespace kolvatine
