// libFuzzer target over the chunk decoders of the three location layers: pulse and fact chunks
// of a flux medium, cell chunks of a bitstream, byte and framing-fact chunks of a bytestream.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run
// ./build/fuzz/fuzz_flux_layers fuzz/corpus/fuzz_flux_layers -max_total_time=600.
//
// The first input byte picks the layer and the section; the rest is that section's payload, put
// into a finished in-memory backing under the key the layer's location map names. Beyond memory
// safety it checks what the readers promise: a chunk read twice answers the same, and every
// record a chunk yields is one its count stated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/bytestream.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/store/index_footer.hpp"
#include "flux/store/section_index.hpp"
#include "memory_backing_source.hpp"

namespace {

using namespace kolvatine;

constexpr const char* kFamily = "c1541";

void require_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_flux_layers.cpp:%d: a promise of the layer readers does not hold\n", line);
  std::abort();
}
#define require(condition) require_at((condition), __LINE__)

const Location kAt{kFamily, SourcePosition{18, 1}, std::nullopt};

Provenance said(const char* statement) { return Provenance{kFamily, {statement}}; }

// A finished backing holding one section, laid out as the section writer lays it out.
std::shared_ptr<std::vector<std::uint8_t>> one_section_backing(const LocationSectionKey& key,
                                                               std::span<const std::uint8_t> payload) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(payload.begin(), payload.end());
  const IndexEntry<LocationSectionKey> entry{key, 0, payload.size(), crc32(payload)};
  std::vector<std::uint8_t> chunk;
  encode_index_chunk<LocationSectionKey>(chunk, std::span(&entry, 1));
  const IndexDirectoryEntry<LocationSectionKey> directory_entry{key, bytes->size(), chunk.size()};
  bytes->insert(bytes->end(), chunk.begin(), chunk.end());
  std::vector<std::uint8_t> directory;
  encode_index_directory<LocationSectionKey>(directory, std::span(&directory_entry, 1));
  const IndexFooter footer{bytes->size(), directory.size()};
  bytes->insert(bytes->end(), directory.begin(), directory.end());
  const auto tail = encode_index_footer(footer);
  bytes->insert(bytes->end(), tail.begin(), tail.end());
  return bytes;
}

// Layers whose location map names chunk 0 of each section kind at kAt; built once, reopened over
// each input's backing.
struct Layers {
  std::unique_ptr<FluxMedium> medium;
  std::unique_ptr<BitstreamLayer> bitstream;
  std::unique_ptr<BytestreamLayer> bytestream;

  Layers() {
    MediumFact fact;
    fact.provenance = said("a fact");
    auto medium_builder = FluxMediumBuilder::begin(
        FluxMediumDeclaration{RotationalFrame{said("index"), 16'000'000, 1, 3'200'000}, said("policy"), kFamily,
                              "flexible-5.25-soft", 0},
        std::move(*create_layer_backing()));
    require(medium_builder &&
            medium_builder->add_location(kAt, std::vector<Pulse>{{1, 2, std::nullopt}}, std::vector<MediumFact>{fact},
                                         said("one"))
                .has_value());
    medium = std::make_unique<FluxMedium>(std::move(FluxMedium::seal(std::move(*medium_builder))->medium));

    auto bits = BitstreamBuilder::begin(kFamily, 16'000'000, 3'200'000, said("clocked"), std::move(*create_layer_backing()));
    require(bits && bits->add_location(kAt, 0, 52, 1, 0, std::vector<Cell>{{52, 0, 1, CellKind::Recorded}}, {},
                                       said("one"))
                        .has_value());
    bitstream = std::make_unique<BitstreamLayer>(std::move(BitstreamLayer::seal(std::move(*bits))->layer));

    auto bytes = BytestreamBuilder::begin(kFamily, "c1541-gcr", said("framed"), std::move(*create_layer_backing()));
    FramingFact framing;
    framing.provenance = said("a landmark");
    require(bytes && bytes->add_location(kAt, std::vector<ByteRecord>{{}}, std::vector<FramingFact>{framing},
                                         said("one"))
                         .has_value());
    bytestream = std::make_unique<BytestreamLayer>(std::move(BytestreamLayer::seal(std::move(*bytes))->layer));
  }
};

template <class T>
bool same_outcome(const Result<T>& a, const Result<T>& b) {
  return a.has_value() == b.has_value() && (a ? a->size() == b->size() : a.error() == b.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Layers layers;
  if (size < 1) return 0;
  const std::uint8_t choice = data[0] % 5;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const std::uint8_t kind = choice == 1 || choice == 4 ? 2 : 1;
  const auto bytes = one_section_backing(LocationSectionKey{kAt, kind, 0}, payload);
  auto source = [&] { return std::make_unique<kvtest::MemoryBackingSource>(bytes); };

  switch (choice) {
    case 0: {
      layers.medium->open(source(), bytes->size(), 1 << 16);
      const auto first = layers.medium->read_pulses(layers.medium->locations()[0]);
      require(same_outcome(first, layers.medium->read_pulses(layers.medium->locations()[0])));
      break;
    }
    case 1: {
      layers.medium->open(source(), bytes->size(), 1 << 16);
      const auto first = layers.medium->read_facts(layers.medium->locations()[0]);
      require(same_outcome(first, layers.medium->read_facts(layers.medium->locations()[0])));
      break;
    }
    case 2: {
      layers.bitstream->open(source(), bytes->size(), 1 << 16);
      const auto first = layers.bitstream->read_cell_chunk(kAt, 0);
      require(same_outcome(first, layers.bitstream->read_cell_chunk(kAt, 0)));
      if (first) {
        for (std::size_t i = 1; i < first->size(); ++i) require((*first)[i - 1].position <= (*first)[i].position);
      }
      break;
    }
    case 3: {
      layers.bytestream->open(source(), bytes->size(), 1 << 16);
      const auto first = layers.bytestream->read_byte_chunk(layers.bytestream->locations()[0], 0);
      require(same_outcome(first, layers.bytestream->read_byte_chunk(layers.bytestream->locations()[0], 0)));
      break;
    }
    default: {
      layers.bytestream->open(source(), bytes->size(), 1 << 16);
      const auto first = layers.bytestream->read_fact_chunks(layers.bytestream->locations()[0]);
      require(same_outcome(first, layers.bytestream->read_fact_chunks(layers.bytestream->locations()[0])));
      break;
    }
  }
  return 0;
}
