// The strict JSON reader and the table-driven record reader.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.hpp"
#include "fuzz_support.hpp"

namespace {

using pelto::json::Field;
using pelto::json::Result;
using pelto::json::Value;

struct Record {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = false;
  double ratio = 0;
};

// Reads a field with one of the scalar readers into a member of the record.
template <class Read, class Member>
auto into(Read read, Member Record::* member) {
  return [read, member](const Value& v, Record& r) -> Result<void> {
    auto got = read(v);
    if (!got) return std::unexpected(got.error());
    r.*member = std::move(*got);
    return {};
  };
}

Result<void> keep_default(Record&) { return {}; }

// One required field, one optional in objects only, the rest optional in both forms.
const Field<Record> kFields[] = {
    {"name", into(pelto::json::read_string, &Record::name)},
    {"count", into(pelto::json::read_u32, &Record::count), keep_default},
    {"note", into(pelto::json::read_optional_string, &Record::note), keep_default, keep_default},
    {"flag", into(pelto::json::read_bool, &Record::flag), keep_default, keep_default},
    {"ratio", into(pelto::json::read_f64, &Record::ratio), keep_default, keep_default},
};

// Every scalar reader on one value: none may throw or crash, whatever the value holds.
void read_scalars(const Value& v) {
  (void)pelto::json::read_string(v);
  (void)pelto::json::read_optional_string(v);
  (void)pelto::json::read_bool(v);
  (void)pelto::json::read_u64(v);
  (void)pelto::json::read_u32(v);
  (void)pelto::json::read_u16(v);
  (void)pelto::json::read_u8(v);
  (void)pelto::json::read_i64(v);
  (void)pelto::json::read_i32(v);
  (void)pelto::json::read_f64(v);
  (void)pelto::json::describe_unexpected(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = pelto::fuzz::as_text(data, size);
  auto parsed = pelto::json::parse(text);

  // The strict reader takes exactly the documents nlohmann takes, to the same values, up to
  // its nesting bound.
  auto theirs = pelto::json::parse_nlohmann(text);
  if (!parsed && theirs && parsed.error().message.find("nested deeper") == std::string::npos) {
    pelto::fuzz::fail("a document nlohmann reads is refused: " + parsed.error().message);
  }
  if (parsed && !theirs) pelto::fuzz::fail("a document nlohmann refuses is read");
  if (parsed && pelto::json::to_nlohmann(*parsed) != *theirs) {
    pelto::fuzz::fail("the strict reader and nlohmann read other values");
  }
  // The one-pass reader behind parse_nlohmann gives the strict reader's tree, number kinds
  // included (5 and 5.0, 0 and -0, which compare equal), and its error where both refuse.
  if (parsed &&
      pelto::json::dump(pelto::json::to_nlohmann(*parsed)) != pelto::json::dump(*theirs)) {
    pelto::fuzz::fail("parse_nlohmann kept other number kinds than the strict reader");
  }
  if (!parsed && !theirs && parsed.error().message != theirs.error().message) {
    pelto::fuzz::fail("parse_nlohmann refused with another text: " + theirs.error().message);
  }
  if (!parsed) return 0;

  read_scalars(*parsed);
  for (const auto& item : parsed->items) read_scalars(item);
  for (const auto& [key, member] : parsed->members) {
    read_scalars(member);
    (void)parsed->find(key);
  }
  (void)pelto::json::read_record(*parsed, "struct Record", kFields);

  // What the reader accepted, written out, reads back and writes out the same.
  const std::string ordered = pelto::json::dump(pelto::json::to_ordered(*parsed));
  auto again = pelto::json::parse(ordered);
  if (!again) pelto::fuzz::fail("a dumped document does not parse: " + again.error().message);
  if (pelto::json::dump(pelto::json::to_ordered(*again)) != ordered) {
    pelto::fuzz::fail("dump, parse, dump changed the text");
  }
  const std::string sorted = pelto::json::dump(pelto::json::to_nlohmann(*parsed));
  if (pelto::json::dump(pelto::json::to_nlohmann(
          pelto::json::from_nlohmann(pelto::json::to_nlohmann(*parsed)))) != sorted) {
    pelto::fuzz::fail("the nlohmann round trip changed the text");
  }
  return 0;
}
