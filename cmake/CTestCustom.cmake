# Read by ctest from the build folder. A test program runs whole as one entry,
# and gtest lists its failed cases at the end of its output: an output cut to
# size keeps its start and that end.
set(CTEST_CUSTOM_MAXIMUM_FAILED_TEST_OUTPUT_SIZE 1048576)
set(CTEST_CUSTOM_TEST_OUTPUT_TRUNCATION middle)
