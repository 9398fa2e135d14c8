// Feeds arbitrary bytes to Decode, for a record with a member of every wire
// type, and checks the direct reader against the tree: whenever the direct
// reader takes a text, ParseJson followed by FromJson must accept it too and
// give the same record, written out byte for byte the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire.h"

namespace {

struct Inner {
  int64_t N = 0;
  std::string S;
  static constexpr auto kWireFields =
      std::make_tuple(velk::WireField{"N", &Inner::N}, velk::WireField{"S", &Inner::S});
};

struct Record {
  std::string Text;
  int64_t Big = 0;
  int Small = 0;
  bool Flag = false;
  double Ratio = 0;
  velk::Time When;
  nlohmann::ordered_json Raw;
  std::vector<Inner> List;
  Inner Nested;
  std::vector<int64_t> Numbers;
  static constexpr auto kWireFields = std::make_tuple(
      velk::WireField{"Text", &Record::Text}, velk::WireField{"Big", &Record::Big},
      velk::WireField{"Small", &Record::Small}, velk::WireField{"Flag", &Record::Flag},
      velk::WireField{"Ratio", &Record::Ratio}, velk::WireField{"When", &Record::When},
      velk::WireField{"Raw", &Record::Raw}, velk::WireField{"List", &Record::List},
      velk::WireField{"Nested", &Record::Nested}, velk::WireField{"Numbers", &Record::Numbers});
};

[[noreturn]] void Die(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "wire_decode_fuzz: %s: %s\ninput: %.*s\n", what, detail.c_str(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Record direct;
  if (!velk::wire_internal::DecodeDirect(text, direct)) return 0;
  velk::Result<nlohmann::ordered_json> tree = velk::ParseJson(text);
  if (!tree) Die("the tree refuses what the direct reader took", text, tree.error().message());
  Record from_tree;
  if (velk::Error e = velk::FromJson(*tree, from_tree); !e.ok())
    Die("the tree cannot fill what the direct reader took", text, e.message());
  const std::string a = velk::Encode(direct);
  const std::string b = velk::Encode(from_tree);
  if (a != b) Die("different records", text, "direct " + a + "\ntree   " + b);
  return 0;
}
