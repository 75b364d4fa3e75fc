// Decoding the page's image files: in a process of its own that is ended at
// its deadline, with the declared size judged before any pixel is made. The
// decoding process is this test program itself, started again with the
// decoder's flag.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "framework/app/image.h"

namespace velnor::fw {
namespace {

using Clock = std::chrono::steady_clock;

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A PNG encoded by gdk-pixbuf itself from known pixels.
std::string png_of(int width, int height, const std::vector<uint8_t>& rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                                 nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// Two frames of 1 × 1: red, then blue.
constexpr char kTwoFrames[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00"
    "\xff\x00\x00\x00\x00\xff"
    "!\xf9\x04\x00\x0a\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"
    "!\xf9\x04\x00\x0a\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00;";
const std::string kTwoFrameGif(kTwoFrames, sizeof kTwoFrames - 1);

// 35 bytes: a screen and an image of 20000 × 20000, a one-pixel LZW stream.
constexpr char kHugeGifBytes[] =
    "GIF89a\x20\x4e\x20\x4e\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    ",\x00\x00\x00\x00\x20\x4e\x20\x4e\x00\x02\x02\x44\x01\x00;";
const std::string kHugeGif(kHugeGifBytes, sizeof kHugeGifBytes - 1);

TEST(ImageDecode, AnImageComesBackAsItsPixelsHereAndInTheDecodingProcess) {
    const std::vector<uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 8, 7, 6, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::string file = png_of(2, 3, pixels);
    auto here = decode_image_here(bytes_of(file));
    ASSERT_TRUE(here) << here.error();
    EXPECT_EQ(here->width, 2u);
    EXPECT_EQ(here->height, 3u);
    EXPECT_EQ(here->rgba, pixels);
    auto there = decode_image(bytes_of(file), Clock::now() + kImageDecodeBudget);
    ASSERT_TRUE(there) << there.error();
    EXPECT_EQ(there->rgba, pixels);

    // Of an animation, the first frame.
    auto gif = decode_image(bytes_of(kTwoFrameGif), Clock::now() + kImageDecodeBudget);
    ASSERT_TRUE(gif) << gif.error();
    EXPECT_EQ(gif->rgba, (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST(ImageDecode, HostileFilesAreRefusedBeforeTheyCostMemoryOrTime) {
    const std::string side = "cannot decode the image: width and height must be 1 to 1024";
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"svg declaring 12000²",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12000\" height=\"12000\"><rect width=\"1\" height=\"1\"/></svg>", side},
        {"pnm declaring 30000²", "P6\n30000 30000\n255\n" + std::string(4096, '\0'), side},
        {"gif declaring 20000²", kHugeGif, side},
        {"png of 1025 × 1", png_of(1025, 1, std::vector<uint8_t>(1025 * 4, 7)), side},
        {"more than 8 MiB", std::string(kMaxEncodedImage + 1, 'x'), "cannot decode the image: its data must be at most 8 MiB"},
        {"nothing", "", "cannot decode the image"},
        {"not an image", "hello, world", "cannot decode the image"},
    };
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (const auto& c : cases) {
        for (bool isolated : {false, true}) {
            auto image = isolated ? decode_image(bytes_of(c.file), Clock::now() + kImageDecodeBudget)
                                  : decode_image_here(bytes_of(c.file));
            ASSERT_FALSE(image) << c.name;
            EXPECT_TRUE(image.error().starts_with(c.error)) << c.name << ": " << image.error();
        }
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB of peak memory";
}

TEST(ImageDecode, ADecoderPastItsDeadlineIsEnded) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1024\" height=\"1024\"><defs><filter id=\"b\">"
                      "<feGaussianBlur stdDeviation=\"40\"/></filter></defs>";
    for (int i = 0; i < 400; ++i)
        svg += "<rect x=\"" + std::to_string(i % 400) + "\" y=\"" + std::to_string(i * 7 % 400) +
               "\" width=\"600\" height=\"600\" fill=\"#" + std::to_string(100000 + i) + "\" filter=\"url(#b)\"/>";
    svg += "</svg>";
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    auto image = decode_image(bytes_of(svg), deadline);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().starts_with("cannot decode the image: it takes longer than")) << image.error();
    // Back at the deadline, give or take the time to end and reap the process,
    // not after the minutes the decoder would take.
    EXPECT_LT(Clock::now() - deadline, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velnor::fw
