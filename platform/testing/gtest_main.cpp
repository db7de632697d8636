// The main of every test program: GoogleTest's, except that a run whose
// cases all skipped exits with 77, which CTest reports as skipped. A failure
// anywhere (a suite's set-up included) still exits 1: CTest's skip pattern
// on the output would have matched the skip and hidden it.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  const bool all_skipped = run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count();
  return status == 0 && all_skipped ? 77 : status;
}
