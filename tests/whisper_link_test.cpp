// Proves the statically linked whisper.cpp is the pinned build with the
// backends the app relies on, and that bad model files fail cleanly instead
// of crashing the process that hosts the engine.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <whisper.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Takes the place of the library's logger during the bad-model cases, where load errors are the
// expected outcome and would only clutter the test output.
void discard_log(ggml_log_level, const char*, void*) {}

TEST(WhisperBuild, IsThePinnedVersion) {
  EXPECT_STREQ(whisper_version(), "1.9.1");
}

TEST(WhisperBuild, ReportsSystemInfo) {
  const std::string_view info = whisper_print_system_info();
  EXPECT_FALSE(info.empty());
  EXPECT_NE(info.find("CPU"), std::string_view::npos) << info;
}

// The device loop rejects only the GPU and IGPU types. BLAS registers as an accelerator device,
// which the loop would let through, so it is looked up by name.
TEST(WhisperBuild, HasOnlyTheCpuBackend) {
  EXPECT_NE(ggml_backend_reg_by_name("CPU"), nullptr);
  EXPECT_EQ(ggml_backend_reg_by_name("BLAS"), nullptr);
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    EXPECT_NE(ggml_backend_dev_type(device), GGML_BACKEND_DEVICE_TYPE_GPU)
        << ggml_backend_dev_name(device);
    EXPECT_NE(ggml_backend_dev_type(device), GGML_BACKEND_DEVICE_TYPE_IGPU)
        << ggml_backend_dev_name(device);
  }
}

// The build is tuned to the build machine's CPU; a kernel compiled for
// instructions this CPU runs differently would still link, so check one
// product of the CPU backend against a plain loop.
TEST(WhisperBuild, CpuMatrixProductIsCorrect) {
  constexpr int64_t kSize = 64;
  ggml_backend_ptr cpu{ggml_backend_cpu_init()};
  ASSERT_NE(cpu, nullptr);

  // With no_alloc set, the context holds only tensor and graph metadata, so its size covers eight
  // tensor headers (three are used) and one default-sized graph. The matrix data goes into the
  // backend buffer allocated below.
  const ggml_init_params params{
      /*mem_size=*/ggml_tensor_overhead() * 8 + ggml_graph_overhead(),
      /*mem_buffer=*/nullptr,
      /*no_alloc=*/true};
  ggml_context_ptr context{ggml_init(params)};
  ASSERT_NE(context, nullptr);
  ggml_tensor* lhs = ggml_new_tensor_2d(context.get(), GGML_TYPE_F32, kSize, kSize);
  ggml_tensor* rhs = ggml_new_tensor_2d(context.get(), GGML_TYPE_F32, kSize, kSize);
  ggml_tensor* product = ggml_mul_mat(context.get(), lhs, rhs);
  ggml_cgraph* graph = ggml_new_graph(context.get());
  ggml_build_forward_expand(graph, product);
  // Allocates every tensor the context holds at this moment, so it has to follow their creation
  // and precede the first ggml_backend_tensor_set.
  ggml_backend_buffer_ptr buffer{ggml_backend_alloc_ctx_tensors(context.get(), cpu.get())};
  ASSERT_NE(buffer, nullptr);
  ASSERT_TRUE(ggml_backend_supports_op(cpu.get(), product));

  std::vector<float> lhs_data(kSize * kSize), rhs_data(kSize * kSize);
  // Both patterns are multiples of 0.5 (lhs -3 to 3, rhs 0 to 2), and no sum of 64 products
  // exceeds 384 in magnitude. Floats hold such values exactly, so a kernel may add in another
  // order than the plain loop and still match. As 64 is no multiple of 7 or 5, neighbouring rows
  // differ: lhs row 0 starts at -3, row 1 at -2.
  for (int64_t i = 0; i < kSize * kSize; ++i) {
    lhs_data[i] = static_cast<float>(i % 7) - 3.0f;
    rhs_data[i] = static_cast<float>(i % 5) * 0.5f;
  }
  ggml_backend_tensor_set(lhs, lhs_data.data(), 0, ggml_nbytes(lhs));
  ggml_backend_tensor_set(rhs, rhs_data.data(), 0, ggml_nbytes(rhs));
  ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), graph), GGML_STATUS_SUCCESS);

  std::vector<float> result(kSize * kSize);
  ggml_backend_tensor_get(product, result.data(), 0, ggml_nbytes(product));
  // ggml_mul_mat: result[n][m] = sum_k lhs[m][k] * rhs[n][k] (rows are ne0-contiguous).
  for (int64_t n = 0; n < kSize; ++n) {
    for (int64_t m = 0; m < kSize; ++m) {
      float expected = 0.0f;
      for (int64_t k = 0; k < kSize; ++k) expected += lhs_data[m * kSize + k] * rhs_data[n * kSize + k];
      ASSERT_FLOAT_EQ(result[n * kSize + m], expected) << "at n=" << n << " m=" << m;
    }
  }
}

struct BadModelCase {
  const char* name;
  std::string bytes;
  // When false, the path stays absent and the load from memory is skipped too, so bytes goes
  // unused.
  bool create_file;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be shown as
// a raw dump of the struct's bytes.
void PrintTo(const BadModelCase& bad, std::ostream* out) { *out << bad.name; }

class WhisperBadModel : public testing::TestWithParam<BadModelCase> {
 protected:
  void SetUp() override {
    whisper_log_set(discard_log, nullptr);
    directory_ = std::filesystem::path(testing::TempDir()) /
                 ("whisper_link_test_" + std::string(GetParam().name));
    std::filesystem::create_directories(directory_);
  }
  // Runs even if the test body fails. The log callback is process-wide, and passing null brings
  // back the default logger for later tests.
  void TearDown() override {
    std::filesystem::remove_all(directory_);
    whisper_log_set(nullptr, nullptr);
  }
  std::filesystem::path directory_;
};

TEST_P(WhisperBadModel, LoadFailsWithoutContext) {
  const auto& bad = GetParam();
  const auto path = directory_ / "model.bin";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // load starts.
  if (bad.create_file) std::ofstream(path, std::ios::binary) << bad.bytes;

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(path.c_str(), params);
  EXPECT_EQ(context, nullptr);
  if (context != nullptr) whisper_free(context);

  if (bad.create_file) {
    // The buffer loader takes a non-const pointer, hence the copy. The "empty" case reaches it
    // with a size of zero.
    std::vector<char> buffer(bad.bytes.begin(), bad.bytes.end());
    context = whisper_init_from_buffer_with_params(buffer.data(), buffer.size(), params);
    EXPECT_EQ(context, nullptr);
    if (context != nullptr) whisper_free(context);
  }
}

// Each name becomes both a test suffix and a directory name, so it must be unique and use only
// letters, digits and underscores. The HTML case has content, but starts with "<htm" instead of
// the model magic.
INSTANTIATE_TEST_SUITE_P(
    Files, WhisperBadModel,
    testing::Values(BadModelCase{"missing", "", false},
                    BadModelCase{"empty", "", true},
                    BadModelCase{"not_a_model", "<html>404 Not Found</html>\n", true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
