#include "layers/inference_threads.h"

#include <omp.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

void setInferenceThreads(int n) { omp_set_num_threads(n < 1 ? 1 : n); }

int inferenceThreads() { return omp_get_max_threads(); }

int requestedInferenceThreads() {
  const char* text = std::getenv("OMP_NUM_THREADS");
  if (text == nullptr) return 0;
  std::string_view value(text);
  value = value.substr(0, value.find(','));
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return ec == std::errc() && end == value.data() + value.size() && n >= 1 ? n : 0;
}
