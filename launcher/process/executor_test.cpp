/*
 * Checks what an Executor holds and refuses, without starting any program. The factories are
 * compared by the kind, mode, request and session they set, then the setters by what they leave in
 * the object. Refusals are compared by their full message and the text form character by
 * character, so rewording either one breaks these tests.
 */
#include "launcher/process/executor.h"

#include <regex>

#include <gtest/gtest.h>

#include "launcher/process/user_extension_test_support.h"

namespace {

using Process::Executor;

// Returns the message of a Process::Exception, or a marker text when nothing is thrown, so a
// missing refusal shows up in the comparison. Exceptions of other types pass through and fail the
// test.
std::string ThrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const Process::Exception& exception) {
    return exception.what();
  }
  return "<nothing thrown>";
}

TEST(Executor, IdIsTheTimeInMicrosecondsAndSurvivesCopies) {
  const Executor first = Executor::NewExecution();
  EXPECT_TRUE(std::regex_match(first.GetId(), std::regex("[0-9]{16}")));
  const Executor second = Executor::NewExecution();
  // Not strictly greater: two executors made within the same microsecond may get the same id.
  EXPECT_GE(std::stoull(second.GetId()), std::stoull(first.GetId()));
  const Executor copy = first;
  EXPECT_EQ(copy.GetId(), first.GetId());
}

TEST(Executor, FactoriesSetKindAndMode) {
  const auto request = process_test::ValidRequest("rid-1");
  struct Case {
    Executor executor;
    std::int32_t kind;
    std::int32_t mode;
    bool hasRosette;
    bool hasSession;
  };
  // Kind 1 goes with a request and kind 0 without one; modes 2, 3 and 4 are plain, elevated and
  // impersonated. An elevated start exists in both kinds.
  const Case cases[] = {
      {Executor::NewExecution(), 0, 2, false, false},
      {Executor::NewImpersonifiedExecution(UserSession(3, "ann")), 0, 4, false, true},
      {Executor::NewIndirectExecution(request), 1, 2, true, false},
      {Executor::NewExecutionAsAdmin(), 0, 3, false, false},
      {Executor::NewExecutionAsAdmin(request), 1, 3, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.executor.GetKind(), c.kind) << c.executor.ToString();
    EXPECT_EQ(c.executor.GetMode(), c.mode) << c.executor.ToString();
    EXPECT_EQ(c.executor.HasRosette(), c.hasRosette);
    EXPECT_EQ(c.executor.HasSession(), c.hasSession);
    EXPECT_FALSE(c.executor.IsSecureExecution());
    EXPECT_FALSE(c.executor.IsAwaitCompletion());
  }
}

TEST(Executor, InvalidArgumentsAreRefused) {
  const RosetteRequestInfo invalid("rid-2");
  // An id alone does not make a request valid.
  EXPECT_EQ(ThrownBy([&] { Executor::NewIndirectExecution(invalid); }),
            "[Process::Executor::NewIndirectExecution] The given RosetteRequestInfo [" + invalid.ToString() +
                "] is invalid!");
  EXPECT_EQ(ThrownBy([&] { Executor::NewExecutionAsAdmin(invalid); }),
            "Invalid RosetteRequestInfo object! [" + invalid.ToString() + "]");
  // The constructor refuses the request with the same words as NewExecutionAsAdmin, while
  // NewIndirectExecution puts its own name in front.
  EXPECT_EQ(ThrownBy([&] { Executor(1, invalid, 2); }), "Invalid RosetteRequestInfo object! [" + invalid.ToString() + "]");
  EXPECT_EQ(ThrownBy([] { Executor::NewImpersonifiedExecution(UserSession()); }),
            "[Process::Executor::NewImpersonifiedExecution] The given session [session<N/A>] is invalid!");
  // Run has to stop an empty list itself, since RunLocal reads argv.front() for its first log
  // line.
  EXPECT_EQ(ThrownBy([] { Executor::NewExecution().Run({}); }), "[Process::Executor::Run] Empty command line!");
  // The constructor accepts an unknown kind; it is refused only when Run has to choose a way to
  // start.
  const Executor odd(7, process_test::ValidRequest("rid-3"), 2);
  EXPECT_EQ(ThrownBy([&] { odd.Run({"/bin/true"}); }), "Unsupported Executor kind: [7]");
}

TEST(Executor, EnvironmentChanges) {
  Executor executor = Executor::NewExecution();
  executor.PutEnv("A", "0");
  // SetEnv adds names but does not replace them: A keeps "0" from the earlier PutEnv and B is new.
  // PutEnv does replace, as the next step shows.
  executor.SetEnv({{"A", "1"}, {"B", "2"}});
  EXPECT_EQ(executor.GetEnv(), (std::map<std::string, std::string>{{"A", "0"}, {"B", "2"}}));
  executor.PutEnv("A", "1");
  executor.PutEnv("", "ignored");
  // An empty value stays in the map as an entry, because BuildEnvBlock reads it as the order to
  // remove the variable. An empty name, by contrast, is dropped.
  executor.PutEnv("B", "");
  EXPECT_EQ(executor.GetEnv(), (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
  // Setters chain, and assigning the result to the executor changes nothing.
  executor = executor.SetSecureExecution().SetAwaitCompletion();
  EXPECT_TRUE(executor.IsSecureExecution());
  EXPECT_TRUE(executor.IsAwaitCompletion());
  EXPECT_EQ(executor.GetEnv().size(), 2u);
}

TEST(Executor, TextForms) {
  const Executor local = Executor::NewExecution();
  // A request or session that is not set prints as N/A, whereas an empty environment prints
  // nothing after "env:".
  EXPECT_EQ(local.ToString(), "[id:" + local.GetId() +
                                  ", kind:0, mode:2, awaitCompletion:false, flags:0, secureExecution:false, "
                                  "rosette:N/A, session:N/A, env:]");
  const Executor impersonated =
      Executor::NewImpersonifiedExecution(UserSession(7, "ann")).PutEnv("X", "1").PutEnv("Y", "2");
  // The changes follow the map's order by name, joined by a comma and a blank.
  EXPECT_EQ(impersonated.ToString(), "[id:" + impersonated.GetId() +
                                         ", kind:0, mode:4, awaitCompletion:false, flags:0, secureExecution:false, "
                                         "rosette:N/A, session:session<7|ann>, env:X=1, Y=2]");
  const auto request = process_test::ValidRequest("rid-4");
  const Executor indirect = Executor::NewIndirectExecution(request);
  EXPECT_EQ(indirect.ToString(), "[id:" + indirect.GetId() +
                                     ", kind:1, mode:2, awaitCompletion:false, flags:0, secureExecution:false, "
                                     "rosette:" + request.ToString() + ", session:N/A, env:]");
}

}  // namespace
