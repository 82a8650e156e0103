#pragma once
// Fixtures of the tests that run a program built on the shell (the harness or
// the real application) in a private home and drive its windows.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "running_app.h"

namespace murmurly::testing {

// The value of a result, or a recorded failure and a null value.
inline Json ok_or_fail(Result<Json> result, const char* what = "request") {
  if (!result) {
    ADD_FAILURE() << what << " failed: " << result.error();
    return Json(nullptr);
  }
  return std::move(*result);
}

inline void expect_display() {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "these tests need an X display: run them under scripts/with-test-env.sh";
}

// One program per test, in a home of its own.
class FreshAppTest : public ::testing::Test {
 protected:
  virtual std::filesystem::path executable() const = 0;

  void SetUp() override {
    expect_display();
    if (HasFatalFailure()) return;
    auto home = AppHome::create("shell");
    ASSERT_TRUE(home) << home.error();
    home_.emplace(std::move(*home));
  }

  void TearDown() override {
    if (HasFailure() && app_) std::cerr << "--- program output ---\n" << app_->process().log() << "---\n";
  }

  // Starts the program (again) in this test's home.
  void launch(const std::map<std::string, std::string>& environment = {}) {
    app_.reset();
    auto app = RunningApp::start(executable(), *home_, environment);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  RunningApp& app() { return *app_; }
  const AppHome& home() const { return *home_; }

  std::optional<AppHome> home_;
  std::unique_ptr<RunningApp> app_;
};

// For tests that leave nothing behind: one program serves every test of a
// suite (starting the web views is the slow part). It is started again if a
// test ended it.
class SharedAppTest : public ::testing::Test {
 protected:
  virtual std::filesystem::path executable() const = 0;

  static void TearDownTestSuite() {
    app_.reset();
    home_.reset();
  }

  void SetUp() override {
    expect_display();
    if (HasFatalFailure()) return;
    if (app_ && app_->process().running()) return;
    app_.reset();
    home_.reset();
    auto home = AppHome::create("shell");
    ASSERT_TRUE(home) << home.error();
    home_.emplace(std::move(*home));
    auto app = RunningApp::start(executable(), *home_);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  void TearDown() override {
    if (HasFailure() && app_) std::cerr << "--- program output ---\n" << app_->process().log() << "---\n";
  }

  RunningApp& app() { return *app_; }
  const AppHome& home() const { return *home_; }

  inline static std::optional<AppHome> home_;
  inline static std::unique_ptr<RunningApp> app_;
};

}  // namespace murmurly::testing
