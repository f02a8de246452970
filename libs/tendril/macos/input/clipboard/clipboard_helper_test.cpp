#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/desktop/system/pasteboard.hpp"
#include "tendril/macos/input/clipboard/clipboard_helper_client.hpp"
#include "tendril/macos/input/clipboard/clipboard_helper_identity.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kStandIn = fs::path(PELTO_DESKTOP_TOOLS_DIR) / "tendril-macos-helper";
const fs::path kPythonPeer =
    fs::path(PELTO_SOURCE_DIR) / "libs/tendril/macos/input/clipboard/clipboard_helper_peer.py";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void install(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// A helper installed in a folder of its own below a private temporary directory, named by
// TENDRIL_MACOS_HELPER_PATH.
struct HelperFixture {
  explicit HelperFixture(const fs::path& program = kStandIn) {
    fs::permissions(dir.path(), fs::perms(0755));
    install(program, helper);
    ::setenv("TENDRIL_MACOS_HELPER_PATH", helper.c_str(), 1);
  }
  ~HelperFixture() { ::unsetenv("TENDRIL_MACOS_HELPER_PATH"); }
  void faults(const json& f) const {
    std::ofstream(folder / "tendril-macos-helper.faults") << f.dump();
  }
  static Deadline deadline(std::uint64_t ms = 20'000) { return deadline_after_ms(ms).value(); }

  pelto::test::TempDir dir;
  fs::path folder = dir.path() / "app";
  fs::path helper = folder / "tendril-macos-helper";
};

std::string cause_of(const AdapterResult<HelperIdentity>& r) {
  return r ? "accepted" : r.error().cause.value_or("");
}

std::string kind_of(const AdapterError& e) {
  return e.details && e.details->is_object() ? e.details->value("kind", "") : "";
}

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(ClipboardHelper, TheInputLimitAndTheLookupOfTheHelper) {
  HelperFixture f;
  const std::string largest(67'108'864, 'a');
  auto written = write_clipboard(ClipboardContent(std::in_place_index<0>, largest), f.deadline());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->action, "clipboard-set");
  EXPECT_EQ(written->disposition, DispatchDisposition::DeliveredVerified);
  auto back = read_clipboard(ClipboardReadKind::Text, f.deadline());
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(std::get<0>(**back) == largest);

  // One byte more starts nothing.
  f.faults({{"record_environ", true}});
  auto refused = run_clipboard_helper("write:text", {}, largest + "a", f.deadline());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(refused.error().message, "macOS clipboard helper input exceeds the protocol limit");
  EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_FALSE(fs::exists(f.folder / "tendril-macos-helper.environ"));

  for (const char* given : {"", "app/tendril-macos-helper"}) {
    ::setenv("TENDRIL_MACOS_HELPER_PATH", given, 1);
    auto relative = clear_clipboard(f.deadline());
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().code, ErrorCode::ActionNotSupported);
    EXPECT_EQ(relative.error().message,
              "The packaged macOS clipboard helper is missing or invalid");
    EXPECT_EQ(relative.error().cause, "Explicit helper path must be absolute") << given;
  }
  // A missing explicit helper is final, even with a good one beside the executable.
  const fs::path missing = f.dir.path() / "gone" / "tendril-macos-helper";
  auto absent = locate_clipboard_helper(missing.c_str(), f.folder / "pelto", std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(kind_of(absent.error()), "clipboard_helper_not_found");

  // A group-writable helper beside the executable ends the search; the image's is not tried.
  install(kStandIn, f.dir.path() / "exe/tendril-macos-helper");
  fs::permissions(f.dir.path() / "exe/tendril-macos-helper", fs::perms(0775));
  auto writable =
      locate_clipboard_helper(nullptr, f.dir.path() / "exe/pelto", f.folder / "libtendril.so");
  ASSERT_FALSE(writable);
  EXPECT_EQ(kind_of(writable.error()), "clipboard_helper_invalid");
  EXPECT_EQ(writable.error().cause,
            "Helper must be an owner-matched, executable, single-link regular file with no "
            "group/world writes");
  auto beside_image =
      locate_clipboard_helper(nullptr, f.dir.path() / "none/pelto", f.folder / "libtendril.so");
  ASSERT_TRUE(beside_image) << beside_image.error().cause.value_or("");
  EXPECT_EQ(beside_image->canonical_path, f.helper.string());
  EXPECT_EQ(cause_of(locate_clipboard_helper(nullptr, f.dir.path() / "none/pelto", std::nullopt)),
            "No colocated packaged helper was found");
}

TEST(ClipboardHelper, VettingRefusesLinksSharedFilesAndWritableDirectories) {
  HelperFixture f;
  const fs::path root = f.dir.path();
  ASSERT_TRUE(verify_helper_executable(f.helper));

  install(kStandIn, root / "real/tendril-macos-helper");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "real/tendril-macos-helper", root / "linked/tendril-macos-helper");
  EXPECT_EQ(cause_of(verify_helper_executable(root / "linked/tendril-macos-helper")),
            "Helper must be a regular file, not a symlink");

  install(kStandIn, root / "twice/tendril-macos-helper");
  fs::create_hard_link(root / "twice/tendril-macos-helper", root / "twice/other");
  EXPECT_EQ(cause_of(verify_helper_executable(root / "twice/tendril-macos-helper")),
            "Helper must be an owner-matched, executable, single-link regular file with no "
            "group/world writes");

  install(kStandIn, root / "open/tendril-macos-helper");
  fs::permissions(root / "open", fs::perms(0777));
  EXPECT_EQ(cause_of(verify_helper_executable(root / "open/tendril-macos-helper")),
            "Helper path crosses a directory writable by an untrusted principal: " +
                (root / "open").string());
  install(kStandIn, root / "sticky/tendril-macos-helper");
  fs::permissions(root / "sticky", fs::perms(01777));
  // Owned by this user, as the temporary directory's own parents (/tmp among them, root's and
  // sticky) are root's: both are trusted.
  EXPECT_EQ(cause_of(verify_helper_executable(root / "sticky/tendril-macos-helper")), "accepted");

  install(kStandIn, root / "named/tendril-macos-helper");
  EXPECT_EQ(cause_of(verify_helper_executable(root / "named/tendril-macos-helper")), "accepted");

  // Access lists: write for this user alone passes; for anyone else it does not. The mask
  // keeps the group bits of the mode clear.
  PELTO_REQUIRE_PEER(std::system("command -v setfacl >/dev/null") == 0, "setfacl");
  struct Case {
    std::string entry;
    std::string cause;
  };
  const Case cases[] = {
      {"u:" + std::to_string(::geteuid()) + ":rwx,m::rx", "accepted"},
      {"u:nobody:rwx,m::rx", "Helper ACL permits another principal to modify it"},
      {"g:nogroup:rwx,m::rx", "Helper ACL permits another principal to modify it"},
  };
  for (const auto& c : cases) {
    const fs::path file = root / "acl" / c.entry.substr(0, 1) / "tendril-macos-helper";
    install(kStandIn, file);
    ASSERT_EQ(std::system(("setfacl -m " + c.entry + " " + file.string()).c_str()), 0);
    EXPECT_EQ(cause_of(verify_helper_executable(file)), c.cause) << c.entry;
  }
  const fs::path dir_file = root / "acldir/tendril-macos-helper";
  install(kStandIn, dir_file);
  ASSERT_EQ(std::system(("setfacl -m u:nobody:rwx " + (root / "acldir").string()).c_str()), 0);
  EXPECT_EQ(cause_of(verify_helper_executable(dir_file)),
            "Helper path crosses a directory writable by an untrusted principal: " +
                (root / "acldir").string());
  EXPECT_EQ(path_acl_allows_other_writers(std::string("a\0b", 3)).error(), "path contains NUL");
}

TEST(ClipboardHelper, RepliesAreAuthenticatedAndDecoded) {
  HelperFixture f;
  ASSERT_TRUE(write_clipboard(ClipboardContent(std::in_place_index<0>, "hello"), f.deadline()));
  struct Case {
    const char* name;
    json faults;
    const char* operation;
    ErrorCode code;  // Internal: the reply is accepted
    DispatchDisposition delivery = DispatchDisposition::Unknown;
    const char* message = "macOS clipboard helper returned an invalid authenticated response";
  };
  const auto invalid = ErrorCode::AppUnresponsive;
  const auto uncertain = DispatchDisposition::DeliveryUncertain;
  const Case cases[] = {
      {"header of 16384", {{"header_bytes", 16'384}}, "read:text", ErrorCode::Internal},
      {"header of 16385", {{"header_bytes", 16'385}}, "read:text", invalid},
      {"payload one more", {{"payload_len_delta", 1}}, "read:text", invalid},
      {"payload one less", {{"payload_len_delta", -1}}, "read:text", invalid},
      {"token", {{"echo", {{"token", std::string(64, '0')}}}}, "read:text", invalid},
      {"operation", {{"echo", {{"operation", "read:auto"}}}}, "read:text", invalid},
      {"protocol", {{"echo", {{"protocol", "2"}}}}, "read:text", invalid},
      {"build", {{"echo", {{"build", "1.3.0:aarch64-apple-darwin:10.15"}}}}, "read:text", invalid},
      {"write uncommitted", {{"committed", false}}, "write:text", invalid, uncertain},
      {"clear uncommitted", {{"committed", false}}, "clear", invalid, uncertain},
      {"read needs no delivery", {{"committed", false}}, "read:text", ErrorCode::Internal},
      {"perm denied",
       {{"reply", {{"ok", false}, {"error_code", "PERM_DENIED"}, {"message", "No access"}}}},
       "read:text",
       ErrorCode::PermDenied,
       DispatchDisposition::Unknown,
       "No access"},
      {"unknown code",
       {{"reply", {{"ok", false}, {"error_code", "BROKEN"}}}},
       "write:text",
       ErrorCode::ActionFailed,
       uncertain,
       "macOS clipboard helper failed"},
      {"failure with its disposition",
       {{"reply",
         {{"ok", "yes"},
          {"error_code", "TIMEOUT"},
          {"message", "slow"},
          {"disposition", {{"delivery", "not_delivered"}, {"retry", "safe"}}}}}},
       "write:text",
       ErrorCode::Timeout,
       DispatchDisposition::NotDelivered,
       "slow"},
      {"exit 1 after a failure reply",
       {{"exit_code", 1}, {"reply", {{"ok", false}, {"error_code", "INVALID_ARGS"}}}},
       "read:text",
       ErrorCode::InvalidArgs,
       DispatchDisposition::Unknown,
       "macOS clipboard helper failed"},
      {"silent exit 1",
       {{"exit_silently", true}},
       "read:text",
       ErrorCode::AppUnresponsive,
       DispatchDisposition::Unknown,
       "macOS clipboard helper exited with exit status 1"},
  };
  for (const auto& c : cases) {
    f.faults(c.faults);
    auto reply =
        run_clipboard_helper(c.operation, {}, c.operation[0] == 'w' ? "x" : "", f.deadline());
    if (c.code == ErrorCode::Internal) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error().message;
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().code, c.code) << c.name;
    EXPECT_EQ(reply.error().message, c.message) << c.name;
    EXPECT_EQ(reply.error().delivery, c.delivery) << c.name;
  }
  f.faults({{"exit_silently", true}});
  auto silent = read_clipboard(ClipboardReadKind::Auto, f.deadline());
  EXPECT_EQ(silent.error().details, (json{{"helper_dispatched", true}}));

  struct Decode {
    const char* name;
    json reply;
    bool valid;
  };
  const Decode decodes[] = {
      {"widest image",
       {{"metadata", {{"kind", "image"}, {"width", 4294967295ULL}, {"height", 1}}},
        {"payload", "png"}},
       true},
      {"too wide",
       {{"metadata", {{"kind", "image"}, {"width", 4294967296ULL}, {"height", 1}}}},
       false},
      {"none with a payload", {{"metadata", {{"kind", "none"}}}, {"payload", "x"}}, false},
      {"text not UTF-8", {{"metadata", {{"kind", "text"}}}, {"payload_hex", "ff"}}, false},
      {"no kind", {{"metadata", json::object()}}, false},
  };
  for (const auto& d : decodes) {
    json reply = d.reply;
    reply["ok"] = true;
    f.faults({{"reply", reply}});
    auto read = read_clipboard(ClipboardReadKind::Auto, f.deadline());
    EXPECT_EQ(read.has_value(), d.valid) << d.name;
  }
  f.faults(
      {{"reply",
        {{"metadata", {{"kind", "image"}, {"width", 3}, {"height", 2}}}, {"payload", "img"}}}});
  auto image = read_clipboard(ClipboardReadKind::Image, f.deadline());
  ASSERT_TRUE(image && *image);
  EXPECT_EQ(std::get<1>(**image), (ClipboardImage{"img", 1.0, 3, 2}));
}

TEST(ClipboardHelper, NoHelperOutlivesAFailedRequest) {
  HelperFixture f;
  f.faults({{"hang", true}});
  auto hung = clear_clipboard(f.deadline(600));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code, ErrorCode::Timeout);
  EXPECT_EQ(hung.error().message, "macOS clipboard helper timed out");
  EXPECT_EQ(hung.error().suggestion, "The target application may be busy or unresponsive");
  EXPECT_EQ(hung.error().details, (json{{"helper_dispatched", true}}));
  EXPECT_EQ(hung.error().delivery, DispatchDisposition::DeliveryUncertain);
  std::istringstream pids(slurp(f.folder / "tendril-macos-helper.pid"));
  pid_t helper = 0, child = 0;
  pids >> helper >> child;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(process_gone(helper));
  EXPECT_EQ(pelto::test::run_command("ps -o pid= -p " + std::to_string(helper)).out, "");
  // The helper's own child went with its group (it may wait for its new parent to reap it).
  const std::string state = slurp("/proc/" + std::to_string(child) + "/stat");
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;

  // A helper replaced between its start and the second look is killed.
  f.faults({{"hang", true}});
  fs::remove(f.folder / "tendril-macos-helper.pid");
  auto swapped = run_clipboard_helper("write:text", {}, "x", f.deadline(), [&] {
    install(kStandIn, f.folder / "replacement");
    fs::rename(f.folder / "replacement", f.helper);
  });
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(swapped.error().cause, "Helper filesystem identity changed during launch");
  EXPECT_EQ(swapped.error().details->value("helper_dispatched", false), true);
  EXPECT_EQ(swapped.error().delivery, DispatchDisposition::DeliveryUncertain);
  // It may have been killed before it wrote its pid.
  std::istringstream again(slurp(f.folder / "tendril-macos-helper.pid"));
  pid_t swapped_pid = 0;
  if (again >> swapped_pid) {
    EXPECT_TRUE(process_gone(swapped_pid));
  }

  // Exactly the six variables, whatever this process has.
  ::setenv("PELTO_SECRET_OF_THE_PARENT", "x", 1);
  f.faults({{"record_environ", true}});
  ASSERT_TRUE(read_clipboard(ClipboardReadKind::Auto, f.deadline()));
  const std::string environ = slurp(f.folder / "tendril-macos-helper.environ");
  std::vector<std::string> names;
  std::string token, deadline_ms;
  for (std::size_t at = 0; at < environ.size();) {
    const std::size_t end = environ.find('\0', at);
    const std::string entry = environ.substr(at, end - at);
    const std::string name = entry.substr(0, entry.find('='));
    const std::string value = entry.substr(entry.find('=') + 1);
    names.push_back(name);
    if (name == "TENDRIL_MACOS_HELPER_TOKEN") token = value;
    if (name == "TENDRIL_MACOS_HELPER_DEADLINE_MS") deadline_ms = value;
    if (name == "TENDRIL_MACOS_HELPER_BUILD") {
      EXPECT_EQ(value, "1.3.1:aarch64-apple-darwin:10.15");
    }
    at = end == std::string::npos ? environ.size() : end + 1;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "TENDRIL_MACOS_HELPER_BUILD", "TENDRIL_MACOS_HELPER_DEADLINE_MS",
                       "TENDRIL_MACOS_HELPER_MODE", "TENDRIL_MACOS_HELPER_OUTPUT_FD",
                       "TENDRIL_MACOS_HELPER_PROTOCOL", "TENDRIL_MACOS_HELPER_TOKEN"}));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GT(std::stoull(deadline_ms), 10'000u);
}

TEST(ClipboardHelper, AnIndependentPythonHelperIsUnderstood) {
  PELTO_REQUIRE_PEER(fs::exists("/usr/bin/python3"), "python3");
  HelperFixture f(kPythonPeer);
  EXPECT_EQ(read_clipboard(ClipboardReadKind::Auto, f.deadline()).value(), std::nullopt);
  ASSERT_TRUE(write_clipboard(ClipboardContent(std::in_place_index<0>, "grüße"), f.deadline()));
  EXPECT_EQ(std::get<0>(*read_clipboard(ClipboardReadKind::Text, f.deadline()).value()), "grüße");
  const ClipboardImage picture{std::string("\x89PNG\0\1", 6), 2.5, 7, 9};
  ASSERT_TRUE(write_clipboard(ClipboardContent(picture), f.deadline()));
  auto image = read_clipboard(ClipboardReadKind::Auto, f.deadline());
  ASSERT_TRUE(image && *image) << (image ? "none" : image.error().message);
  EXPECT_EQ(std::get<1>(**image), (ClipboardImage{picture.bytes, 1.0, 7, 9}));
  const std::vector<std::string> urls{"file:///tmp/a%20b", "file:///c"};
  ASSERT_TRUE(write_clipboard(ClipboardContent(urls), f.deadline()));
  EXPECT_EQ(std::get<2>(*read_clipboard(ClipboardReadKind::FileUrls, f.deadline()).value()), urls);
  auto unknown = run_clipboard_helper("paste", {}, {}, f.deadline());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(unknown.error().message, "unknown operation paste");
  EXPECT_EQ(helper_scale_text(1.0), "1");
  EXPECT_EQ(helper_scale_text(2.5), "2.5");
}

}  // namespace
}  // namespace tendril::macos
