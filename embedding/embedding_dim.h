// Size of one face embedding, shared by the embedding network and the face database.
#pragma once

#include <cstdint>

// Number of float32 values in one face embedding.
constexpr int64_t EMBEDDING_DIM = 512;
