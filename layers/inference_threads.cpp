/*
 * Forwards the thread count to OpenMP, raising counts below 1 to 1.
 */
#include "layers/inference_threads.h"

#include <omp.h>


void setInferenceThreads(int n) { omp_set_num_threads(n < 1 ? 1 : n); }

int inferenceThreads() { return omp_get_max_threads(); }
