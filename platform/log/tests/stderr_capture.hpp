#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::platform::log {

// Standard error into a file, and a zone five hours behind UTC so that local
// time would show.
class StderrCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* zone = ::getenv("TZ")) saved_zone_ = zone;
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    ::fflush(stderr);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ASSERT_NE(::dup2(::fileno(capture_), STDERR_FILENO), -1);
  }
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    ::fclose(capture_);
    if (saved_zone_) {
      ::setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  std::string captured() {
    std::string text(4096, '\0');
    text.resize(::pread(::fileno(capture_), text.data(), text.size(), 0));
    return text;
  }

 private:
  FILE* capture_ = ::tmpfile();
  int saved_stderr_ = -1;
  std::optional<std::string> saved_zone_;
};

}  // namespace kelvo::platform::log
