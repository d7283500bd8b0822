// oneDNN runs its primitives on OpenMP threads that spin while they wait. CTest runs test programs side by side,
// and one full set of threads per program oversubscribes the machine so much that a network pass takes a hundred
// times longer. Two threads per program keep the suite quick; an OMP_NUM_THREADS given by the caller wins.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>

namespace {

class OpenMpThreads : public testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("OMP_NUM_THREADS") == nullptr) omp_set_num_threads(2);
  }
};

[[maybe_unused]] testing::Environment* const kThreads = testing::AddGlobalTestEnvironment(new OpenMpThreads);

}  // namespace
