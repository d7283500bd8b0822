#include <gtest/gtest.h>

#include <string>

#include "layers/dnnl_utils.h"
#include "layers/layer_context.h"

TEST(StatusNames, KnownCodesAndOthers) {
  EXPECT_STREQ(dnnlStatusName(0), "dnnl_success");
  EXPECT_STREQ(dnnlStatusName(6), "dnnl_not_required");
  EXPECT_STREQ(dnnlStatusName(7), "");
  EXPECT_STREQ(dnnlStatusName(-1), "");
}
