#include "node_runtime/approvals/code_running.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node_runtime/approvals/command_validator.hpp"
#include "node_runtime/approvals/exec_approvals.hpp"

namespace pelto::node_runtime::approvals {
namespace {

// Each command as the validator splits it, and whether it starts or runs something beyond
// the program itself.
TEST(CodeRunning, CommandsThatStartProgramsOrRunGivenCode) {
  struct Case {
    const char* command;
    bool runs;
  };
  const Case cases[] = {
      // What the issue reproduced.
      {"env touch /tmp/x", true},
      {"env sh -c 'touch /tmp/x'", true},
      {"python3 -c open('x','w')", true},
      {"find /tmp/d -delete", true},
      {"git -c alias.x=!touch /tmp/x x", true},
      // env: printing and setting variables only.
      {"env", false},
      {"env -u HOME", false},
      {"env -i A=1 B=2", false},
      {"env -0", false},
      {"env A=1 id", true},
      {"env -S 'sh -c id'", true},
      {"env --split=id", true},
      {"/usr/bin/ENV A=1 touch x", true},
      // Interpreters, shells and launchers: only their version and usage texts.
      {"python3 --version", false},
      {"python3.11 -V", false},
      {"python3 script.py", true},
      {"python3 -m http.server", true},
      {"node -v", false},
      {"node -e 1", true},
      {"node app.js", true},
      {"ruby -e 1", true},
      {"java -version", false},
      {"java -jar a.jar", true},
      {"bash -c id", true},
      {"xargs rm", true},
      {"awk '{print}' f", true},
      {"awk --version", false},
      {"npx cowsay", true},
      {"bun run x", true},
      {"deno eval 1", true},
      {"ssh host id", true},
      {"ssh -V", false},
      {"ssh -o ProxyCommand=touch host", true},
      // find.
      {"find . -name x", false},
      {"find . -exec touch {} +", true},
      {"find . -execdir id +", true},
      {"find . -ok id +", true},
      {"find . -fprint out", true},
      // git.
      {"git status", false},
      {"git log --oneline -5", false},
      {"git -C /tmp/repo diff", false},
      {"git --version", false},
      {"git x", true},
      {"git -c core.fsmonitor=touch status", true},
      {"git --config-env=core.pager=X log", true},
      {"git --exec-path=/tmp log", true},
      {"git config --get user.name", false},
      {"git config --list", false},
      {"git config alias.x !touch", true},
      {"git config --edit", true},
      {"git clone --upload-pack=touch x y", true},
      {"git clone -c core.hooksPath=/tmp/h url", true},
      {"git clone url", false},
      {"git fetch origin", false},
      {"git push --receive-pack=x", true},
      {"git grep -O pattern", true},
      {"git grep -n pattern", false},
      {"git rebase -x make main", true},
      {"git rebase --exec=make main", true},
      {"git rebase main", false},
      {"git merge -s ours topic", false},
      {"git merge -s evil topic", true},
      {"git submodule foreach id", true},
      {"git difftool", true},
      {"git help log", true},
      // Writes and programs of other tools.
      {"sort -o out in", true},
      {"sort --out=out in", true},
      {"sort --compress-program=gzip in", true},
      {"sort -rn in", false},
      {"uniq in", false},
      {"uniq -f 1 in", false},
      {"uniq in out", true},
      {"wget -e use_askpass=x url", true},
      {"wget url", false},
      {"tar --to-command=sh -xf a.tar", true},
      {"tar xIf gzip a.tar", true},
      {"tar -tf a.tar", false},
      {"rsync -e sh a b", true},
      {"docker ps -a", false},
      {"docker --host unix:///x images", false},
      {"docker container ls", false},
      {"docker run alpine", true},
      {"docker exec c id", true},
      {"docker -H ssh://host ps", true},
      {"kubectl get pods -n x", false},
      {"kubectl -n x get pods", false},
      {"kubectl exec p -- id", true},
      {"kubectl config view", false},
      {"kubectl config set-context x", true},
      {"kubectl foo", true},
      {"ip addr show", false},
      {"ip -br addr", false},
      {"ip netns exec n id", true},
      {"ip netns e n id", true},
      {"ip -batch f", true},
      {"wmic process call create calc", true},
      // Downloads and plist edits that write the file they name.
      {"curl -o /home/u/.bashrc https://x", true},
      {"curl -O https://x/f", true},
      {"curl --output f https://x", true},
      {"curl --output=f https://x", true},
      {"curl -D h https://x", true},
      {"curl --dump-header h https://x", true},
      {"curl -c jar https://x", true},
      {"curl --cookie-jar jar https://x", true},
      {"curl --config f", true},
      {"curl -K f", true},
      {"curl -sSLo f https://x", true},
      {"curl --remote-name-all https://x/a", true},
      {"curl -XPOST https://x", false},
      {"curl -s -H 'X-Mode: o' https://x", false},
      {"curl -b c=1 https://x", false},
      {"wget -O /home/u/.bashrc https://x", true},
      {"wget -qO f https://x", true},
      {"wget -o log https://x", true},
      {"wget -a log https://x", true},
      {"wget -P /tmp https://x", true},
      {"wget --output-document=f https://x", true},
      {"plutil -replace k -string v f.plist", true},
      {"plutil -insert k -string v f.plist", true},
      {"plutil -remove k f.plist", true},
      {"plutil -convert xml1 f.plist", true},
      {"plutil -create xml1 f.plist", true},
      {"plutil -extract k xml1 -o out f.plist", true},
      {"plutil -p f.plist", false},
      {"plutil -lint f.plist", false},
      // Programs the table does not know, and uses that write nothing.
      {"ls -la", false},
      {"cat a", false},
      {"curl https://x", false},
      {"grep -r x .", false},
  };
  for (const auto& c : cases) {
    auto validated = validate_command(nlohmann::json(c.command));
    ASSERT_TRUE(validated.has_value()) << c.command;
    const auto why = runs_other_code(validated->program, validated->args);
    EXPECT_EQ(why.has_value(), c.runs) << c.command << (why ? ": " + std::string(*why) : "");
  }
}

// The default policy allows curl, wget, plutil and sort by name: their writes are asked about, as
// sort -o is, while their plain uses run.
TEST(CodeRunning, WritesOfAllowedDownloadersAskUnderTheDefaultPolicy) {
  const ApprovalConfig defaults = default_approval_config();
  struct Case {
    const char* command;
    ExecDecision decision;
  };
  const Case cases[] = {
      {"curl -o /home/u/.bashrc https://x", ExecDecision::Prompt},
      {"wget -O /home/u/.bashrc https://x", ExecDecision::Prompt},
      {"plutil -replace k -string v /home/u/Library/Preferences/x.plist", ExecDecision::Prompt},
      {"sort -o /home/u/.bashrc in", ExecDecision::Prompt},
      {"curl https://x", ExecDecision::Allow},
      {"wget https://x", ExecDecision::Allow},
      {"plutil -p x.plist", ExecDecision::Allow},
  };
  for (const auto& c : cases) {
    auto validated = validate_command(nlohmann::json(c.command));
    ASSERT_TRUE(validated.has_value()) << c.command;
    auto decided = decide_exec(defaults, false, validated->program, validated->args);
    ASSERT_TRUE(decided.has_value()) << c.command << ": " << decided.error().message();
    EXPECT_EQ(*decided, c.decision) << c.command;
  }
}

}  // namespace
}  // namespace pelto::node_runtime::approvals
