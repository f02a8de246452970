#include "tendril/core/refs/ref_map.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <set>

#include "tendril/core/storage/private_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {
namespace fs = std::filesystem;

RefEntry valid_entry() {
  RefEntry e;
  e.pid = 321;
  e.process_instance = "macos-proc-v1:1700000000:5";
  e.role = "button";
  return e;
}

std::string error_of(const AdapterResult<void>& r) { return r ? "" : r.error().message; }

TEST(RefEntryValidation, Table) {
  struct Case {
    std::string name;
    std::function<void(RefEntry&)> edit;
    std::string error;  // empty: valid
  };
  const std::string pid_error = "RefEntry requires a positive pid and process instance";
  const std::string field_error = "RefEntry string evidence exceeds the field limit";
  const std::string id_error = "RefEntry contains invalid typed identifier evidence";
  const std::string evidence_error = "RefEntry state or action evidence exceeds its limit";
  const std::string hash_error = "RefEntry bounds hash does not match its geometry";
  const std::vector<Case> cases = {
      {"valid", [](RefEntry&) {}, ""},
      {"pid 0", [](RefEntry& e) { e.pid = 0; }, pid_error},
      {"no instance", [](RefEntry& e) { e.process_instance.reset(); }, pid_error},
      {"empty instance", [](RefEntry& e) { e.process_instance = ""; }, pid_error},
      {"role unknown", [](RefEntry& e) { e.role = "unknown"; },
       "RefEntry contains an invalid role"},
      {"role UNKNOWN passes", [](RefEntry& e) { e.role = "UNKNOWN"; }, ""},
      {"role Button passes", [](RefEntry& e) { e.role = "Button"; }, ""},
      {"role widget", [](RefEntry& e) { e.role = "widget"; }, "RefEntry contains an invalid role"},
      {"alias is not a role", [](RefEntry& e) { e.role = "img"; },
       "RefEntry contains an invalid role"},
      {"name at limit", [](RefEntry& e) { e.name = std::string(65'536, 'n'); }, ""},
      {"name over limit", [](RefEntry& e) { e.name = std::string(65'537, 'n'); }, field_error},
      {"title over limit", [](RefEntry& e) { e.source_window_title = std::string(65'537, 't'); },
       field_error},
      {"instance over limit", [](RefEntry& e) { e.process_instance = std::string(65'537, 'p'); },
       field_error},
      {"blank native id",
       [](RefEntry& e) { e.native_id = ElementIdentifier{IdentifierKind::AxIdentifier, " \t "}; },
       id_error},
      {"unknown id kind",
       [](RefEntry& e) { e.native_id = ElementIdentifier{IdentifierKind::Unknown, "x"}; },
       id_error},
      {"long native id",
       [](RefEntry& e) {
         e.native_id = ElementIdentifier{IdentifierKind::RuntimeId, std::string(65'537, 'i')};
       },
       id_error},
      {"path 256", [](RefEntry& e) { e.path.assign(256, 1); }, ""},
      {"path 257", [](RefEntry& e) { e.path.assign(257, 1); }, "RefEntry path is too deep"},
      {"bounds without hash", [](RefEntry& e) { e.bounds = Rect{1, 2, 3, 4}; }, hash_error},
      {"hash of other bounds",
       [](RefEntry& e) {
         e.bounds = Rect{1, 2, 3, 4};
         e.bounds_hash = bounds_hash(Rect{1, 2, 3, 5});
       },
       hash_error},
      {"matching hash",
       [](RefEntry& e) {
         e.bounds = Rect{1, 2, 3, 4};
         e.bounds_hash = bounds_hash(*e.bounds);
       },
       ""},
      {"hash without bounds", [](RefEntry& e) { e.bounds_hash = 99; }, ""},
      {"invalid bounds",
       [](RefEntry& e) {
         e.bounds = Rect{0, 0, -1, 4};
         e.bounds_hash = 1;
       },
       "Rectangle must contain finite bounded coordinates and non-negative bounded dimensions"},
      {"256 states of 256 bytes", [](RefEntry& e) { e.states.assign(256, std::string(256, 's')); },
       ""},
      {"257 states", [](RefEntry& e) { e.states.assign(257, "s"); }, evidence_error},
      {"long action", [](RefEntry& e) { e.available_actions = {std::string(257, 'a')}; },
       evidence_error},
      // The first failing check wins.
      {"pid before role",
       [](RefEntry& e) {
         e.pid = 0;
         e.role = "unknown";
       },
       pid_error},
  };
  for (const auto& c : cases) {
    RefEntry e = valid_entry();
    c.edit(e);
    const auto r = validate_ref_entry(e);
    EXPECT_EQ(error_of(r), c.error) << c.name;
    // The rectangle check's own error is passed on unchanged.
    if (!r && c.name != "invalid bounds") {
      EXPECT_EQ(r.error().delivery, DispatchDisposition::NotDelivered) << c.name;
      EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs) << c.name;
    }
  }
}

TEST(RefMapValidation, KeysAndCounter) {
  const std::pair<std::string, std::string> keys[] = {
      {"@e1", ""},
      {"@e4294967294", ""},
      {"@e0", "RefMap contains an invalid ref key"},
      {"@e", "RefMap contains an invalid ref key"},
      {"e1", "RefMap contains an invalid ref key"},
      {"@e4294967296", "RefMap contains an invalid ref key"},
      {"@ex", "RefMap contains an invalid ref key"},
      {"@e-1", "RefMap contains an invalid ref key"},
      {"@e+1", "RefMap contains a non-canonical ref key"},
      {"@e01", "RefMap contains a non-canonical ref key"},
  };
  for (const auto& [key, error] : keys) {
    RefMap map;
    map.inner.emplace(key, valid_entry());
    map.counter = 4'294'967'294u;
    EXPECT_EQ(error_of(validate_ref_map(map)), error) << key;
  }
  RefMap behind;
  behind.inner.emplace("@e5", valid_entry());
  behind.counter = 4;
  EXPECT_EQ(error_of(validate_ref_map(behind)),
            "RefMap counter is inconsistent with its allocated refs");
  RefMap bad_entry;
  bad_entry.inner.emplace("@e1", RefEntry{});
  bad_entry.counter = 1;
  EXPECT_EQ(error_of(validate_ref_map(bad_entry)),
            "RefEntry requires a positive pid and process instance");
  RefMap empty;
  EXPECT_TRUE(validate_ref_map(empty));
  EXPECT_EQ(serialize_ref_map(empty).value(), R"({"inner":{},"counter":0})");
}

TEST(RefMapIds, AllocationAndExhaustion) {
  RefMap map;
  EXPECT_EQ(insert_ref_entry(map, valid_entry()).value(), "@e1");
  EXPECT_EQ(insert_ref_entry(map, valid_entry()).value(), "@e2");
  RefEntry bad = valid_entry();
  bad.pid = 0;
  EXPECT_FALSE(insert_ref_entry(map, bad));
  EXPECT_EQ(map.counter, 2u);
  EXPECT_EQ(map.inner.size(), 2u);

  map.counter = 4'294'967'295u;
  auto exhausted = insert_ref_entry(map, valid_entry());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "RefMap exhausted its identifier space");
  EXPECT_EQ(map.inner.size(), 2u);
  EXPECT_EQ(error_of(validate_ref_map(map)),
            "RefMap counter is inconsistent with its allocated refs");
}

TEST(RefMapIds, SecureValuesAreNeverKept) {
  RefMap map;
  RefEntry secure = valid_entry();
  secure.role = "textfield";
  secure.value = "hunter2";
  secure.states = {"secure", "focused"};
  const std::string id = insert_ref_entry(map, secure).value();
  EXPECT_FALSE(map.inner.at(id).value);

  // Even an entry placed in the map directly is written without its value.
  map.inner.at(id).value = "hunter2";
  const std::string bytes = serialize_ref_map(map).value();
  EXPECT_EQ(bytes.find("hunter2"), std::string::npos);

  RefEntry by_subrole = valid_entry();
  by_subrole.value = "pin";
  redact_secure_value(by_subrole, std::string_view("AXSecureTextField"));
  EXPECT_FALSE(by_subrole.value);
  RefEntry plain = valid_entry();
  plain.value = "visible";
  redact_secure_value(plain, std::string_view("AXSearchField"));
  EXPECT_EQ(plain.value, "visible");
}

TEST(RefMapJson, EntryFormInDeclarationOrder) {
  RefMap map;
  map.inner.emplace("@e1", valid_entry());
  map.counter = 1;
  EXPECT_EQ(
      serialize_ref_map(map).value(),
      R"({"inner":{"@e1":{"pid":321,"process_instance":"macos-proc-v1:1700000000:5","role":"button",)"
      R"("name":null,"bounds_hash":null,"available_actions":[],"source_app":null}},"counter":1})");

  RefEntry full = valid_entry();
  full.retained_object = "axtok1:00ff";
  full.name = "OK";
  full.value = "v";
  full.description = "d";
  full.native_id = ElementIdentifier{IdentifierKind::AxDomIdentifier, "ok"};
  full.unique_at_capture = true;
  full.bounds = Rect{1, 2, 3, 4};
  full.bounds_hash = bounds_hash(*full.bounds);
  full.bounds_space = BoundsSpace::Window;
  full.states = {"focused"};
  full.available_actions = {"AXPress"};
  full.source_app = "Mail";
  full.source_window_id = "w-9";
  full.source_window_title = "Inbox";
  full.source_window_bounds_hash = 77;
  full.source_surface = SurfaceKind::SystemTray;
  full.renderer_accessibility_forced = true;
  full.root_ref = "@e1";
  full.path_is_absolute = true;
  full.path = {0, 2, 1};
  RefMap one;
  one.inner.emplace("@e2", full);
  one.counter = 2;
  EXPECT_EQ(serialize_ref_map(one).value(),
            fmt::format(
                R"({{"inner":{{"@e2":{{"pid":321,"process_instance":"macos-proc-v1:1700000000:5",)"
                R"("retained_object":"axtok1:00ff","role":"button","name":"OK","value":"v",)"
                R"("description":"d","native_id":{{"kind":"ax_dom_identifier","value":"ok"}},)"
                R"("unique_at_capture":true,"bounds":{{"x":1.0,"y":2.0,"width":3.0,"height":4.0}},)"
                R"("bounds_hash":{},"bounds_space":"window","states":["focused"],)"
                R"("available_actions":["AXPress"],"source_app":"Mail","source_window_id":"w-9",)"
                R"("source_window_title":"Inbox","source_window_bounds_hash":77,)"
                R"("source_surface":"system_tray","renderer_accessibility_forced":true,)"
                R"("root_ref":"@e1","path_is_absolute":true,"path":[0,2,1]}}}},"counter":2}})",
                *full.bounds_hash));

  auto back = parse_ref_map(serialize_ref_map(one).value());
  ASSERT_TRUE(back) << back.error().message;
  const RefEntry& e = back->inner.at("@e2");
  EXPECT_EQ(e.bounds, full.bounds);
  EXPECT_EQ(e.bounds_hash, full.bounds_hash);
  EXPECT_EQ(e.source_surface, SurfaceKind::SystemTray);
  EXPECT_EQ(e.native_id, full.native_id);
  EXPECT_EQ(std::vector<std::uint64_t>(e.path.begin(), e.path.end()),
            (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_TRUE(e.unique_at_capture && e.renderer_accessibility_forced && e.path_is_absolute);
  EXPECT_EQ(serialize_ref_map(*back).value(), serialize_ref_map(one).value());
}

TEST(RefMapJson, DecodingErrors) {
  const std::string entry_ok =
      R"({"pid":1,"process_instance":"p","role":"button","available_actions":[]})";
  auto ok = parse_ref_map(R"({"inner":{"@e1":)" + entry_ok + R"(},"counter":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->inner.at("@e1").source_surface, SurfaceKind::Window);
  auto hyphen = parse_ref_map(
      R"({"inner":{"@e1":{"pid":1,"role":"x","available_actions":[],"source_surface":"quick-settings","later":[1]}},"counter":1})");
  ASSERT_TRUE(hyphen);
  EXPECT_EQ(hyphen->inner.at("@e1").source_surface, SurfaceKind::QuickSettings);

  const std::pair<std::string, std::string> cases[] = {
      {R"({"inner":{"@e1":{"role":"b","available_actions":[]}},"counter":1})",
       "missing field `pid`"},
      {R"({"inner":{"@e1":{"pid":1,"available_actions":[]}},"counter":1})", "missing field `role`"},
      {R"({"inner":{"@e1":{"pid":1,"role":"b"}},"counter":1})",
       "missing field `available_actions`"},
      {R"({"inner":{"@e1":{"pid":1,"pid":2,"role":"b","available_actions":[]}},"counter":1})",
       "duplicate field `pid`"},
      {R"({"inner":{},"counter":1,"counter":2})", "duplicate field `counter`"},
      {R"({"inner":{"@e1":{"pid":1,"role":"a","available_actions":[]},"@e1":{"pid":2,"role":"b","available_actions":[]}},"counter":1})",
       "duplicate field `@e1`"},
      {R"({"inner":{}})", "missing field `counter`"},
      {R"({"inner":{"@e1":{"pid":"1","role":"b","available_actions":[]}},"counter":1})", ""},
      {R"({"inner":{"@e1":{"pid":1,"role":"b","available_actions":[],"states":null}},"counter":1})",
       ""},
      {R"({"inner":{"@e1":{"pid":1,"role":"b","available_actions":[],"bounds_space":"page"}},"counter":1})",
       "unknown variant `page`, expected `screen` or `window`"},
      {R"({"inner":{"@e1":{"pid":1,"role":"b","available_actions":[],"native_id":{"kind":"ax_identifier"}}},"counter":1})",
       "missing field `value`"},
      {R"({"inner":{"@e1":{"pid":1,"role":"b","available_actions":[],"bounds":{"x":1,"y":2,"width":3}}},"counter":1})",
       "missing field `height`"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_ref_map(text);
    ASSERT_FALSE(r) << text;
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message) << text;
    }
  }
}

TEST(SnapshotIds, DigitsAndValidation) {
  EXPECT_EQ(snapshot_id_from_hash(0), "s0000");
  EXPECT_EQ(snapshot_id_from_hash(35), "s000z");
  EXPECT_EQ(snapshot_id_from_hash(36ULL * 36 * 36 * 36 - 1), "szzzz");
  EXPECT_EQ(snapshot_id_from_hash(36ULL * 36 * 36 * 36), "s10000");
  EXPECT_EQ(snapshot_id_from_hash(UINT64_MAX), "s3w5e11264sgsf");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_snapshot_id();
    EXPECT_TRUE(validate_snapshot_id(id)) << id;
    EXPECT_GE(id.size(), 5u);
    EXPECT_LE(id.size(), 14u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  for (std::string_view ok : {"abc", "s8f3k2p9", "a-b_C"})
    EXPECT_TRUE(validate_snapshot_id(ok)) << ok;
  for (std::string_view bad : {"ab", "../x", "a b", "a/b", ""}) {
    auto r = validate_snapshot_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              fmt::format("Invalid snapshot_id '{}': use the value returned by snapshot", bad));
  }
  EXPECT_FALSE(validate_snapshot_id(std::string(65, 'a')));
  EXPECT_TRUE(validate_snapshot_id(std::string(64, 'a')));
  EXPECT_EQ(refmap_path("/b", "s1234"), fs::path("/b/snapshots/s1234/refmap.json"));
}

TEST(RefErrors, LoaderMessages) {
  auto missing = ref_not_in_refmap_error("@s1234:e9");
  EXPECT_EQ(missing.code, ErrorCode::StaleRef);
  EXPECT_EQ(missing.message, "@s1234:e9 not found in current RefMap");
  EXPECT_EQ(missing.delivery, DispatchDisposition::NotDelivered);
  auto bare = bare_ref_error("@e1");
  EXPECT_EQ(bare.code, ErrorCode::InvalidArgs);
  EXPECT_EQ(bare.message, "Invalid ref_id '@e1': expected @<snapshot_id>:e<N>");
  EXPECT_TRUE(bare.suggestion->starts_with("Use the snapshot-qualified ref"));
}

class SnapshotStoreTest : public pelto::test::TempDirTest {
 protected:
  fs::path base() const { return temp_path() / "home"; }
  fs::path store() const { return base() / "snapshots"; }

  static void set_mtime(const fs::path& p, std::int64_t secs) {
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // A snapshot directory as the library leaves it, aged to `secs`.
  void make_snapshot(const std::string& id, std::int64_t secs) {
    ASSERT_TRUE(write_private_file(refmap_path(base(), id), R"({"inner":{},"counter":0})"));
    set_mtime(store() / id, secs);
  }

  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(store())) out.insert(e.path().filename().string());
    return out;
  }

  static std::string old_name(int i) { return fmt::format("sold{:03d}", i); }
};

TEST_F(SnapshotStoreTest, SaveWritesMapAndLatestPointer) {
  RefMap map;
  ASSERT_TRUE(insert_ref_entry(map, valid_entry()));
  auto id = save_snapshot_refmap(base(), map);
  ASSERT_TRUE(id) << automation_error_text(id.error());
  EXPECT_EQ(read_file_bounded(base() / "latest_snapshot_id", 64).value(), *id);
  auto text = read_file_bounded(refmap_path(base(), *id), kRefMapFileLimit).value();
  auto back = parse_ref_map(text).value();
  EXPECT_TRUE(validate_ref_map(back));
  EXPECT_EQ(back.inner.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::lstat((store() / *id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SnapshotStoreTest, OneMebibyteBoundary) {
  constexpr std::size_t kLimit = 1'048'576;
  RefMap map;
  auto size = [&] { return serialize_ref_map(map).value().size(); };
  while (size() < kLimit - 70'000) {
    RefEntry e = valid_entry();
    e.name = std::string(60'000, 'n');
    ASSERT_TRUE(insert_ref_entry(map, e));
  }
  RefEntry last = valid_entry();
  last.name = "";
  const std::string last_id = insert_ref_entry(map, last).value();
  const std::size_t missing = kLimit - size();
  ASSERT_LE(missing, 65'536u);
  map.inner.at(last_id).name = std::string(missing, 'x');
  ASSERT_EQ(size(), kLimit);

  auto saved = save_snapshot_refmap(base(), map);
  ASSERT_TRUE(saved) << automation_error_text(saved.error());
  EXPECT_EQ(read_file_bounded(refmap_path(base(), *saved), kRefMapFileLimit).value().size(),
            kLimit);

  map.inner.at(last_id).name->push_back('x');
  auto too_big = save_snapshot_refmap(base(), map);
  ASSERT_FALSE(too_big);
  const AdapterError* e = &too_big.error();
  ASSERT_EQ(e->source, ErrorSource::Structured);
  EXPECT_EQ(e->code, ErrorCode::Internal);
  EXPECT_EQ(e->message, "RefMap exceeds 1MB size limit on write");
  EXPECT_TRUE(e->suggestion->starts_with("Narrow the observation"));
  EXPECT_EQ(entries(), std::set<std::string>{*saved});
  EXPECT_EQ(read_file_bounded(base() / "latest_snapshot_id", 64).value(), *saved);
}

TEST_F(SnapshotStoreTest, PruneKeepsNewestAndForeignEntries) {
  for (int i = 0; i < 128; ++i) make_snapshot(old_name(i), 1'000'000 + i);
  // Entries the library did not write: a file, a badly named directory, and a
  // directory with a valid name but no reference map (the user's own folder).
  ASSERT_TRUE(write_private_file(store() / "notes.txt", "mine"));
  fs::create_directory(store() / "x");
  fs::create_directory(store() / "holiday-photos");
  std::ofstream(store() / "holiday-photos" / "beach.jpg") << "jpeg";
  set_mtime(store() / "holiday-photos", 10);
  // Even a user's own file named refmap.json does not make a directory the library's.
  fs::create_directory(store() / "sdocs");
  std::ofstream(store() / "sdocs" / "refmap.json") << "{}";
  ::chmod((store() / "sdocs" / "refmap.json").c_str(), 0644);
  set_mtime(store() / "sdocs", 10);
  fs::create_directory_symlink(store() / old_name(0), store() / "slink");

  auto id = save_snapshot_refmap(base(), RefMap{});
  ASSERT_TRUE(id);
  const auto left = entries();
  std::set<std::string> expected = {*id, "notes.txt", "x", "holiday-photos", "sdocs", "slink"};
  for (int i = 33; i < 128; ++i) expected.insert(old_name(i));
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(store() / "holiday-photos" / "beach.jpg"));
}

TEST_F(SnapshotStoreTest, NoPruneAtTheLimit) {
  for (int i = 0; i < 127; ++i) make_snapshot(old_name(i), 1'000'000 + i);
  ASSERT_TRUE(save_snapshot_refmap(base(), RefMap{}));
  EXPECT_EQ(entries().size(), 128u);
}

TEST_F(SnapshotStoreTest, CurrentSnapshotIsNeverPruned) {
  for (int i = 0; i < 129; ++i) make_snapshot(old_name(i), 1'000'000 + i);
  prune_snapshot_store(base(), old_name(0));  // the oldest is the one just saved
  const auto left = entries();
  EXPECT_EQ(left.size(), 96u);
  EXPECT_TRUE(left.count(old_name(0)));
  EXPECT_FALSE(left.count(old_name(33)));
  EXPECT_TRUE(left.count(old_name(34)));
}

TEST_F(SnapshotStoreTest, SortKeysAreReadBeforeTheSweep) {
  for (int i = 0; i < 129; ++i) make_snapshot(old_name(i), 1'000'000 + i);
  // Removing this stale file touches the oldest directory's time.
  const fs::path stale = store() / old_name(0) / ".refmap.json.00000000000000ff.tmp";
  ASSERT_TRUE(write_private_file(stale, "partial"));
  set_mtime(stale, 1'000);
  set_mtime(store() / old_name(0), 1'000'000);
  prune_snapshot_store(base(), "snew1");
  EXPECT_FALSE(fs::exists(store() / old_name(0)));
  EXPECT_EQ(entries().size(), 96u);
}

TEST_F(SnapshotStoreTest, SweepRemovesOnlyStaleWriterTemporaries) {
  const fs::path dir = temp_path() / "sweep";
  auto put = [&](const std::string& name, std::int64_t age) {
    ASSERT_TRUE(write_private_file(dir / name, "x"));
    set_mtime(dir / name, ::time(nullptr) - age);
  };
  put(".refmap.json.0123456789abcdef.tmp", 120);        // stale: removed
  put(".latest_snapshot_id.fedcba9876543210.tmp", 60);  // exactly 60 s: removed
  put(".refmap.json.1111111111111111.tmp", 10);         // young: kept
  put("notes.tmp", 3600);                               // the user's own: kept
  put("backup.json", 3600);
  fs::create_directory(dir / ".dir.0123456789abcdef.tmp");
  set_mtime(dir / ".dir.0123456789abcdef.tmp", 1000);
  sweep_stale_temp_files(dir);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".refmap.json.1111111111111111.tmp", "notes.tmp",
                                         "backup.json", ".dir.0123456789abcdef.tmp"}));
  sweep_stale_temp_files(temp_path() / "does-not-exist");
}

TEST_F(SnapshotStoreTest, UserDirectoryAsBaseSurvivesSaves) {
  // A TENDRIL_HOME pointed at a directory with the user's files in it.
  ASSERT_TRUE(write_private_file(base() / "thesis.tmp", "draft"));
  set_mtime(base() / "thesis.tmp", 1'000);
  ASSERT_TRUE(write_private_file(base() / "snapshots" / "drafts" / "ch1.txt", "text"));
  ASSERT_TRUE(write_private_file(base() / "snapshots" / "s2024-trip" / "a.jpg", "jpeg"));
  set_mtime(base() / "snapshots" / "s2024-trip", 1'000);
  for (int i = 0; i < 140; ++i) ASSERT_TRUE(save_snapshot_refmap(base(), RefMap{}));
  EXPECT_TRUE(fs::exists(base() / "thesis.tmp"));
  EXPECT_TRUE(fs::exists(base() / "snapshots" / "drafts" / "ch1.txt"));
  EXPECT_TRUE(fs::exists(base() / "snapshots" / "s2024-trip" / "a.jpg"));
  EXPECT_LE(entries().size(), 128u + 2u);
}

}  // namespace
}  // namespace tendril
