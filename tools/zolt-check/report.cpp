// The report: output lines, JSON members and the wording of findings.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "conf/finding_text.h"
#include "messages/convert.h"
#include "platform/console/console.h"
#include "platform/text/codepage.h"
#include "platform/text/escape.h"
#include "tools/zolt-check/check.h"

namespace check {

using Kind = conf::CFinding::Kind;

bool Japanese() { return IsJapaneseUserInterface(); }

namespace {

// Text (UTF-8) as the console or file it goes to shows it.
std::string ForOutput(const std::string& utf8, bool standardError = false) {
  // Standard output and standard error can go to different places, such as a file and a console,
  // so the code page is asked for the stream in question.
  const UINT codePage = console::OutputCodePage(standardError);
  if (codePage == CP_ACP) return Utf8ToAnsi(utf8);
  std::string out;
  // Text that cannot be converted to the console's code page is still shown, by way of the ANSI
  // conversion, rather than dropped.
  if (!WideToMultiByte(codePage, 0, Utf8ToWide(utf8), out)) return Utf8ToAnsi(utf8);
  return out;
}

}  // namespace

void CReport::Line(const std::string& utf8, int indent) const {
  if (json_) return;
  const std::lock_guard<std::mutex> guard(lock_);
  // Settings and controller output are shown, never obeyed by the terminal.
  std::cout << ForOutput(std::string(static_cast<std::size_t>(indent), ' ') + text::VisibleText(utf8, false)) << '\n';
}

// Takes the members without their braces. The step is advanced before the test of json_, so
// callers must send their objects in text mode too: nothing is printed for them then, but without
// them the progress lines and the step named by a timeout would stand still.
void CReport::Object(const std::string& members) const {
  const std::lock_guard<std::mutex> guard(lock_);
  if (running_) StepDone(members);
  if (!json_) return;
  std::cout << '{' << members << "}\n";
}

// Line and Object each take the lock themselves, so it must not be held here. Just one of the two
// prints, depending on the mode.
void CReport::Note(const char* type, const std::string& members, const std::string& utf8, int indent) const {
  Line(utf8, indent);
  Object(JsonMember("type", std::string(type)) + "," + (members.empty() ? "" : members + ",") +
         JsonMember("message", utf8));
}

void CReport::BeginDryRun(const std::string& where, const std::string& user, const std::vector<std::string>& commands,
                          bool progress) const {
  // The lock is needed because the watchdog's thread reads these fields in TimedOut. Until
  // running_ is set, objects such as the findings of the settings check do not move the step.
  const std::lock_guard<std::mutex> guard(lock_);
  where_ = where;
  user_ = user;
  commands_ = commands;
  progress_ = progress;
  running_ = true;
  step_ = 0;
  ShowStep();
}

namespace {

// The step the dry run is at, in words: "connecting to H:P" and so on.
std::string StepText(std::size_t step, const std::string& where, const std::string& user,
                     const std::vector<std::string>& commands, bool detailed) {
  const bool ja = Japanese();
  if (step == 0) return ja ? fmt::format("{} に接続中", where) : fmt::format("connecting to {}", where);
  if (step == 1) {
    if (!detailed) return ja ? fmt::format("{} としてログイン中", user) : fmt::format("logging in as {}", user);
    return ja ? fmt::format("{} としてログイン中 (ホスト鍵は known_hosts で確認)", user)
              : fmt::format("logging in as {} (host key checked against known_hosts)", user);
  }
  // Steps 0 and 1 are the connection and the login, and step 2 + i is command i. With two
  // commands, steps 2 and 3 run them and step 4 is the closing of the session.
  const std::size_t i = step - 2;
  if (i >= commands.size()) return ja ? "終了中" : "closing the session";
  if (i == 0) {
    return ja ? fmt::format("exit (プロンプトのため) と '{}' を実行中", commands[0])
              : fmt::format("running exit (for the prompt), then '{}'", commands[0]);
  }
  return ja ? fmt::format("'{}' を実行中", commands[i]) : fmt::format("running '{}'", commands[i]);
}

// The "type" of an object's members and whether it holds "ok":0.
std::string ObjectType(const std::string& members, bool& failed) {
  // A plain text search, not a JSON parser: it relies on "type" being the first member and on
  // JsonMember writing no spaces. From "type":"login","ok":0 it returns login and sets failed.
  failed = members.find("\"ok\":0") != std::string::npos;
  const std::string head = "\"type\":\"";
  if (members.rfind(head, 0) != 0) return {};
  const std::size_t end = members.find('"', head.size());
  return end == std::string::npos ? std::string() : members.substr(head.size(), end - head.size());
}

}  // namespace

// Called with lock_ held. Standard output is flushed first so that, where both streams reach the
// same terminal, earlier results appear above the new step.
void CReport::ShowStep() const {
  if (!progress_) return;
  std::cout.flush();
  std::cerr << "zolt-check: "
            << ForOutput(text::VisibleText(StepText(step_, where_, user_, commands_, true), false), true) << " ...\n";
  std::cerr.flush();
}

// Called by Object with lock_ held, so neither this nor ShowStep may take it. Objects of other
// types, such as those for single records, leave the step as it is.
void CReport::StepDone(const std::string& members) const {
  bool failed = false;
  const std::string type = ObjectType(members, failed);
  // Each step ends with one object: connect, login, then for each command
  // its result, a title that does not match, or its totals.
  const bool ends = (step_ == 0 && type == "connect") || (step_ == 1 && type == "login") ||
                    (step_ >= 2 && (type == "command" || type == "title" || type == "totals"));
  if (!ends) return;
  // A failed connection or login leaves nothing further to run. A failed command does not stop the
  // count, which moves on to the next one.
  if (step_ < 2 && failed) {
    running_ = false;
    return;
  }
  ++step_;
  // The second test is needed: after the connection step_ is 1, and step_ - 2 compared with an
  // unsigned size wraps to a huge number, which would end the run before the login. With one
  // command, step_ goes from 2 to 3 and the run is over.
  if (step_ - 2 >= commands_.size() && step_ >= 2) {
    running_ = false;
    return;
  }
  ShowStep();
}

// Runs on the watchdog's thread while the main thread may be in the middle of a network call, and
// does not return.
void CReport::TimedOut(int seconds, void (*cleanup)()) const {
  lock_.lock();  // held to the end: no other line starts
  // A run that is no longer counted is given the step after the last command, which StepText words
  // as closing the session; with one command that is step 3.
  const std::size_t step = running_ ? step_ : 2 + commands_.size();
  const std::string what = StepText(step, where_, user_, commands_, false);
  const std::string message = Japanese()
                                  ? fmt::format("{}: {} 秒以内に終わらないため中止しました (--timeout)", what, seconds)
                                  : fmt::format("{}: given up after {} s (--timeout)", what, seconds);
  const char* stepName = step == 0 ? "connect" : step == 1 ? "login" : "command";
  // Written straight to the stream, because Line and Object would try to take the lock this thread
  // already holds.
  if (json_) {
    std::string members = JsonMember("type", std::string("timeout")) + "," + JsonMember("ok", 0) + "," +
                          JsonMember("seconds", seconds) + "," + JsonMember("step", std::string(stepName)) + ",";
    if (step >= 2 && step - 2 < commands_.size()) members += JsonMember("command", commands_[step - 2]) + ",";
    std::cout << '{' << members << JsonMember("message", message) << "}\n";
  } else {
    std::cout << ForOutput(text::VisibleText(message, false)) << '\n';
  }
  // std::_Exit does not flush the streams, so without this the message could be lost.
  std::cout.flush();
  if (cleanup != nullptr) cleanup();
  // The other thread cannot be waited for, so the process ends without destructors or exit
  // handlers. A limit reached while connecting or logging in gives the connection status, a later
  // one the command status.
  std::_Exit(step < 2 ? EXIT_CONNECT : EXIT_COMMAND);
}

std::string JsonMember(const char* name, const std::string& utf8) {
  return text::JsonString(name) + ":" + text::JsonString(utf8);
}

std::string JsonMember(const char* name, std::int64_t number) {
  return text::JsonString(name) + ":" + std::to_string(number);
}

std::string JsonNull(const char* name) { return text::JsonString(name) + ":null"; }

namespace {

const char* KindName(Kind kind) {
  // There is no default label, so that a compiler which warns about unhandled enumerators points
  // here when a Kind is added. Readers of the JSON output see these names; a kind without one is
  // reported as "other".
  switch (kind) {
    case Kind::File:
      return "file";
    case Kind::Syntax:
      return "syntax";
    case Kind::Missing:
      return "missing";
    case Kind::Empty:
      return "empty";
    case Kind::Type:
      return "type";
    case Kind::Range:
      return "range";
    case Kind::Length:
      return "length";
    case Kind::Count:
      return "count";
    case Kind::Host:
      return "host";
    case Kind::Choice:
      return "choice";
    case Kind::Pattern:
      return "pattern";
    case Kind::Password:
      return "password";
    case Kind::KeyContainer:
      return "key_container";
    case Kind::Path:
      return "path";
  }
  return "other";
}

}  // namespace

// A negative entry means that the finding belongs to the file as a whole. Findings of a list entry
// are indented by 4, to stand below the entry's heading at 2.
void PrintFinding(const CReport& report, const std::string& file, const conf::CFinding& f,
                  const std::string& entryCommand) {
  const std::string message = conf::FindingText(f);
  if (!report.Json()) {
    report.Line(message, f.entry >= 0 ? 4 : 2);
    return;
  }
  // The strings of a finding are ANSI and are converted for JSON, except a filter's value, which
  // is passed on as it is; converting that as well would garble characters outside ASCII.
  std::string members = JsonMember("type", std::string("finding")) + "," + JsonMember("file", AnsiToUtf8(file)) + "," +
                        JsonMember("kind", std::string(KindName(f.kind))) + "," + JsonMember("key", AnsiToUtf8(f.key)) +
                        "," + JsonMember("value", conf::IsFilterKey(f.key) ? f.value : AnsiToUtf8(f.value)) + "," +
                        JsonMember("allowed", f.allowed) + "," + JsonMember("detail", AnsiToUtf8(f.detail)) + ",";
  // "entry" is present in both cases, as a number or as null, while "command" appears only with a
  // number.
  if (f.entry >= 0) {
    members += JsonMember("entry", f.entry) + "," + JsonMember("command", AnsiToUtf8(entryCommand)) + ",";
  } else {
    members += JsonNull("entry") + ",";
  }
  members += JsonMember("message", message);
  report.Object(members);
}

}  // namespace check
