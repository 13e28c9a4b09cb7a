// Build-time helper: turns a file into a C++ source that holds its bytes as constant data,
// either Brotli-compressed or, for a PNG, as its decoded RGBA pixels.
//
//   casewarden_embed brotli INPUT OUTPUT.cpp NAME
//   casewarden_embed rgba INPUT.png OUTPUT.cpp NAME WIDTH HEIGHT
//
// Defines casewarden::generated::NAME (the bytes) and NAME_size.
#include <brotli/encode.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "casewarden_embed: %s\n", message.c_str());
  std::exit(1);
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> brotli(const std::vector<unsigned char>& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) fail("input too large to compress");
  std::vector<unsigned char> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(), input.data(),
                             &size, out.data())) {
    fail("compression failed");
  }
  out.resize(size);
  return out;
}

std::vector<unsigned char> rgba(const std::string& path, unsigned width, unsigned height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) fail(path + ": " + image.message);
  if (image.width != width || image.height != height) {
    png_image_free(&image);
    fail(path + " is " + std::to_string(image.width) + "x" + std::to_string(image.height) + ", expected " +
         std::to_string(width) + "x" + std::to_string(height));
  }
  // Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) fail(path + ": " + image.message);
  return pixels;
}

void write_source(const std::string& path, const std::string& name, const std::string& origin,
                  const std::vector<unsigned char>& bytes) {
  std::ostringstream s;
  s << "// Generated at build time from " << origin << ". Do not edit.\n"
    << "#include <cstddef>\n#include <cstdint>\n\n"
    << "namespace casewarden::generated {\n\n"
    << "extern const std::uint8_t " << name << "[];\n"
    << "extern const std::size_t " << name << "_size;\n\n"
    << "const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s << (i % 16 == 0 ? "\n   " : "") << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  s << "\n};\nconst std::size_t " << name << "_size = " << bytes.size() << ";\n\n"
    << "}  // namespace casewarden::generated\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << s.str();
  if (!out) fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "brotli") {
    write_source(args[2], args[3], args[1], brotli(read_file(args[1])));
  } else if (args.size() == 6 && args[0] == "rgba") {
    unsigned width = static_cast<unsigned>(std::stoul(args[4]));
    unsigned height = static_cast<unsigned>(std::stoul(args[5]));
    write_source(args[2], args[3], args[1], rgba(args[1], width, height));
  } else {
    fail("usage: casewarden_embed brotli INPUT OUTPUT NAME | rgba INPUT.png OUTPUT NAME WIDTH HEIGHT");
  }
  return 0;
}
