/*
 * Encodes and decodes sensor messages (camera frames, depth maps, generic arrays, IMU samples and
 * 2D lidar scans) as MessagePack maps, and replies as JSON text. Writing goes through Writer,
 * which wraps msgpack's packer but writes reals by hand, and every map's entry count is fixed
 * before its entries are written. Reading parses the whole body once into Message, whose typed
 * look-ups throw Error naming the message kind and the key. Arrays travel as "data", "dtype" and
 * "shape" entries. Images travel as JPEG, whose declared size is checked against the message's
 * width and height before the decoder allocates any pixels.
 */
#include "quilnet/serialization.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <msgpack.hpp>
#include <opencv2/imgcodecs.hpp>

namespace quilnet::serialization {

// Array data travels as the host's raw bytes; the wire format promises little-endian.
static_assert(std::endian::native == std::endian::little, "array bodies are little-endian");

namespace {

// ---------------------------------------------------------------- writing

// Appends MessagePack to a byte vector. Reals are written by hand: msgpack-cxx
// packs a whole-valued float as an integer, which would turn a range of 2.0 into
// 2 and break readers that expect the types the message promises.
class Writer {
 public:
  // The reserve is only a starting capacity: the vector still grows past it, so callers pass the
  // payload size plus some room for keys and headers.
  explicit Writer(std::size_t reserve = 256) { _bytes.reserve(reserve); }
  // Deleting the copy also removes the implicit move, so a Writer stays where it was built and its
  // bytes leave only through take().
  Writer(const Writer&) = delete;  // the packer refers to this very object
  Writer& operator=(const Writer&) = delete;

  // The packer calls this for everything it packs, and float32/float64 call it directly, so
  // hand-written and packed items land in _bytes in the order they were written.
  void write(const char* data, std::size_t size) {
    _bytes.insert(_bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + size);
  }

  // A MessagePack map header carries its entry count, so callers must know how many keys they will
  // write before writing any of them.
  void map(std::uint32_t entries) { _packer.pack_map(entries); }
  void key(std::string_view name) { text(name); }
  void text(std::string_view value) {
    _packer.pack_str(static_cast<std::uint32_t>(value.size()));
    _packer.pack_str_body(value.data(), static_cast<std::uint32_t>(value.size()));
  }
  void integer(std::int64_t value) { _packer.pack_int64(value); }
  void unsigned_integer(std::uint64_t value) { _packer.pack_uint64(value); }
  // A bin 32 header stores the length in 32 bits, so a body of 4 GiB or more is refused with Error
  // instead of being truncated.
  void binary(const void* data, std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      throw Error("message body too large: " + std::to_string(size) + " bytes");
    }
    _packer.pack_bin(static_cast<std::uint32_t>(size));
    _packer.pack_bin_body(static_cast<const char*>(data), static_cast<std::uint32_t>(size));
  }
  // Writes only the header: the caller must then write exactly `size` elements.
  void array(std::size_t size) { _packer.pack_array(static_cast<std::uint32_t>(size)); }

  // Writes the MessagePack float 32 marker followed by the IEEE bits in big-endian order, whatever
  // the host order is; for example, 1.0f (bits 0x3f800000) becomes ca 3f 80 00 00.
  void float32(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const char out[5] = {static_cast<char>(0xca), static_cast<char>(bits >> 24),
                         static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                         static_cast<char>(bits)};
    write(out, sizeof out);
  }
  // Same as float32 with eight bytes: the shifts run 56, 48, … 0, so the most significant byte
  // comes first.
  void float64(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    char out[9];
    out[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    write(out, sizeof out);
  }
  // Each element is converted to float before writing, so a range of doubles is narrowed.
  template <typename Range>
  void float32_array(const Range& values) {
    array(std::size(values));
    for (float v : values) float32(v);
  }
  template <typename Range>
  void float64_array(const Range& values) {
    array(std::size(values));
    for (double v : values) float64(v);
  }

  // Rvalue-qualified so that it reads std::move(w).take(); the writer is left spent.
  Bytes take() && { return std::move(_bytes); }

 private:
  Bytes _bytes;
  // Declared after _bytes so it is initialized after it; it stores *this as its stream and writes
  // through write().
  msgpack::packer<Writer> _packer{*this};
};

// One table serves both directions: dtype_name maps a depth to a name, and depth_of maps a name
// back to a depth.
struct ElementType {
  int depth;
  const char* name;
};

// numpy's names, so that other languages map them without a table of ours.
constexpr ElementType ELEMENT_TYPES[] = {
    {CV_8U, "uint8"},  {CV_8S, "int8"},     {CV_16U, "uint16"},  {CV_16S, "int16"},
    {CV_32S, "int32"}, {CV_16F, "float16"}, {CV_32F, "float32"}, {CV_64F, "float64"},
};

// Linear search; any depth not in ELEMENT_TYPES throws Error.
const char* dtype_name(int depth) {
  for (const auto& t : ELEMENT_TYPES) {
    if (t.depth == depth) return t.name;
  }
  throw Error("unsupported array element type: " + std::to_string(depth));
}

// Shape as numpy sees the matrix: its sizes, then the channels when there are several.
std::vector<std::int64_t> shape_of(const cv::Mat& m) {
  // m.size.p points to m.dims extents; a 480x640 CV_8UC3 matrix gives [480, 640, 3], while a
  // single-channel one gives [480, 640].
  std::vector<std::int64_t> shape(m.size.p, m.size.p + m.dims);
  if (m.channels() > 1) shape.push_back(m.channels());
  return shape;
}

// Writes "data", "dtype" and "shape" of an array: three map entries.
void write_array_entries(Writer& w, const cv::Mat& array) {
  // A non-continuous matrix, such as a view into a larger one, is cloned so its pixels can be
  // written as one block.
  const cv::Mat dense = array.isContinuous() ? array : array.clone();
  const char* dtype = dtype_name(dense.depth());
  w.key("data");
  // elemSize counts every channel: 480x640 with three uint8 channels gives 307200 × 3 = 921600
  // bytes.
  w.binary(dense.data, dense.total() * dense.elemSize());
  w.key("dtype");
  w.text(dtype);
  w.key("shape");
  const auto shape = shape_of(dense);
  w.array(shape.size());
  for (auto extent : shape) w.integer(extent);
}

// ---------------------------------------------------------------- reading

// Keeps BIN and STR payloads in the caller's buffer: decoding a frame copies its
// pixels once, into the result, not into msgpack's zone first.
bool reference_buffer(msgpack::type::object_type type, std::size_t, void*) {
  // Returning true makes msgpack point into the input instead of copying, so strings and binary
  // values from a Message stay valid only while the input bytes do.
  return type == msgpack::type::BIN || type == msgpack::type::STR;
}

// The root map of one message, with typed look-ups whose errors name the message
// kind and the key.
class Message {
 public:
  Message(ByteView bytes, std::string kind) : _kind(std::move(kind)) {
    // Every element takes at least one byte, so no honest count exceeds the size:
    // this keeps a forged length from allocating gigabytes before failing.
    const std::size_t n = bytes.size();
    // The arguments are the limits for arrays, maps, strings, binaries, extensions and nesting
    // depth; maps get n/2 because each entry has a key and a value. A 100-byte body therefore
    // allows at most 50 map entries.
    const msgpack::unpack_limit limit(n, n / 2, n, n, n, 64);
    std::size_t offset = 0;
    try {
      _handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), n, offset,
                                reference_buffer, nullptr, limit);
    } catch (const std::exception& e) {
      fail(std::string("not MessagePack (") + e.what() + ")");
    }
    // A body holding two concatenated objects is refused rather than silently cut after the first.
    if (offset != n) fail("trailing bytes after the body");
    if (_handle.get().type != msgpack::type::MAP) fail("the body is not a map");
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw Error("cannot decode " + _kind + ": " + reason);
  }

  // Nil counts as absent: writers in other languages write it for a missing value.
  const msgpack::object* find(std::string_view name) const {
    const auto& map = _handle.get().via.map;
    for (std::uint32_t i = 0; i < map.size; ++i) {
      const auto& kv = map.ptr[i];
      // Keys that are not strings are skipped; when a key appears twice, the first occurrence
      // wins, even if it is nil.
      if (kv.key.type == msgpack::type::STR &&
          std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == name) {
        return kv.val.type == msgpack::type::NIL ? nullptr : &kv.val;
      }
    }
    return nullptr;
  }

  const msgpack::object& require(std::string_view name) const {
    const auto* o = find(name);
    if (o == nullptr) fail("\"" + std::string(name) + "\" is missing");
    return *o;
  }

  std::string text(std::string_view name) const {
    const auto& o = require(name);
    if (o.type != msgpack::type::STR) wrong_type(name, "a string");
    return std::string(o.via.str.ptr, o.via.str.size);
  }

  // The view points into the caller's buffer (see reference_buffer), not into a copy.
  ByteView binary(std::string_view name) const {
    const auto& o = require(name);
    if (o.type != msgpack::type::BIN) wrong_type(name, "binary data");
    return {reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr), o.via.bin.size};
  }

  std::int64_t integer(std::string_view name) const { return as_integer(require(name), name); }
  // Absent or nil gives nullopt, but a present value of the wrong type still throws.
  std::optional<std::int64_t> optional_integer(std::string_view name) const {
    const auto* o = find(name);
    if (o == nullptr) return std::nullopt;
    return as_integer(*o, name);
  }

  double real(std::string_view name) const { return as_real(require(name), name); }
  std::optional<double> optional_real(std::string_view name) const {
    const auto* o = find(name);
    if (o == nullptr) return std::nullopt;
    return as_real(*o, name);
  }

  const msgpack::object_array& array(std::string_view name) const {
    const auto& o = require(name);
    if (o.type != msgpack::type::ARRAY) wrong_type(name, "an array");
    return o.via.array;
  }

  // Integers are accepted and converted; for T = float each value is narrowed, so 0.1 becomes the
  // nearest float.
  template <typename T>
  std::vector<T> reals(std::string_view name) const {
    const auto& a = array(name);
    std::vector<T> out;
    out.reserve(a.size);
    for (std::uint32_t i = 0; i < a.size; ++i)
      out.push_back(static_cast<T>(as_real(a.ptr[i], name)));
    return out;
  }

  // The count must match exactly: [1, 2] for N = 3 fails with "must hold 3 numbers, not 2".
  template <std::size_t N>
  std::array<double, N> fixed_reals(std::string_view name) const {
    const auto values = reals<double>(name);
    if (values.size() != N) {
      fail("\"" + std::string(name) + "\" must hold " + std::to_string(N) + " numbers, not " +
           std::to_string(values.size()));
    }
    std::array<double, N> out;
    std::copy(values.begin(), values.end(), out.begin());
    return out;
  }

  // Only non-negative integers up to 4294967295 pass; reals, including whole-valued ones, are
  // refused.
  std::vector<std::uint32_t> uint32s(std::string_view name) const {
    const auto& a = array(name);
    std::vector<std::uint32_t> out;
    out.reserve(a.size);
    for (std::uint32_t i = 0; i < a.size; ++i) {
      const auto& o = a.ptr[i];
      if (o.type != msgpack::type::POSITIVE_INTEGER ||
          o.via.u64 > std::numeric_limits<std::uint32_t>::max()) {
        wrong_type(name, "an array of unsigned 32-bit integers");
      }
      out.push_back(static_cast<std::uint32_t>(o.via.u64));
    }
    return out;
  }

  // Extents must lie in 0..INT_MAX because cv::Mat takes int sizes; zero is allowed.
  std::vector<std::int64_t> shape(std::string_view name) const {
    const auto& a = array(name);
    std::vector<std::int64_t> out;
    for (std::uint32_t i = 0; i < a.size; ++i) {
      const auto extent = as_integer(a.ptr[i], name);
      if (extent < 0 || extent > std::numeric_limits<int>::max()) {
        fail("\"" + std::string(name) + "\" holds a bad extent: " + std::to_string(extent));
      }
      out.push_back(extent);
    }
    return out;
  }

 private:
  [[noreturn]] void wrong_type(std::string_view name, const char* expected) const {
    fail("\"" + std::string(name) + "\" must be " + expected);
  }

  // A positive value above INT64_MAX, such as 2^63, is refused; reals are refused even when
  // whole-valued.
  std::int64_t as_integer(const msgpack::object& o, std::string_view name) const {
    if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64;
    if (o.type == msgpack::type::POSITIVE_INTEGER &&
        o.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(o.via.u64);
    }
    wrong_type(name, "an integer");
  }

  // msgpack keeps both float kinds in via.f64; a uint64 beyond 2^53 loses precision in the
  // conversion.
  double as_real(const msgpack::object& o, std::string_view name) const {
    switch (o.type) {
      case msgpack::type::FLOAT32:
      case msgpack::type::FLOAT64:
        return o.via.f64;
      case msgpack::type::POSITIVE_INTEGER:
        return static_cast<double>(o.via.u64);
      case msgpack::type::NEGATIVE_INTEGER:
        return static_cast<double>(o.via.i64);
      default:
        wrong_type(name, "a number");
    }
  }

  std::string _kind;
  msgpack::object_handle _handle;
};

int depth_of(const Message& m, const std::string& dtype) {
  for (const auto& t : ELEMENT_TYPES) {
    if (dtype == t.name) return t.depth;
  }
  m.fail("unsupported \"dtype\": \"" + dtype + "\"");
}

constexpr std::size_t MAX_DIMENSIONS = 32;

// Rebuilds the matrix of "data", "dtype" and "shape". A shape of three extents is
// rows x cols x channels (how multi-channel images travel); one extent is a row.
cv::Mat read_array(const Message& m) {
  // dtype is checked first, so an unknown element type fails before the shape and data are looked
  // at.
  const int depth = depth_of(m, m.text("dtype"));
  const auto shape = m.shape("shape");
  const auto data = m.binary("data");
  if (shape.empty()) m.fail("\"shape\" is empty");
  // A matrix has at most 32 dimensions; OpenCV would throw its own error for more.
  if (shape.size() > MAX_DIMENSIONS)
    m.fail("\"shape\" has too many extents: " + std::to_string(shape.size()));

  std::vector<int> sizes(shape.begin(), shape.end());
  int channels = 1;
  // A single extent becomes a one-row matrix: [5] gives 1x5.
  if (sizes.size() == 1) sizes.insert(sizes.begin(), 1);
  // Only a third extent between 1 and CV_CN_MAX becomes channels: [480, 640, 3] gives a 480x640
  // three-channel matrix, while [480, 640, 0] stays a three-dimensional single-channel matrix.
  if (sizes.size() == 3 && sizes[2] >= 1 && sizes[2] <= CV_CN_MAX) {
    channels = sizes[2];
    sizes.pop_back();
  }
  // The byte count multiplies the element size by every original extent, channels included, and
  // checks for overflow before each multiply; float32 [480, 640] needs 4 × 480 × 640 = 1228800
  // bytes.
  const std::size_t element = CV_ELEM_SIZE1(depth);
  std::size_t expected = element;
  for (auto extent : shape) {
    // A zero extent makes the product zero and would divide by zero, so it skips the overflow
    // check.
    if (extent != 0 &&
        expected > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(extent)) {
      m.fail("\"shape\" is too large");
    }
    expected *= static_cast<std::size_t>(extent);
  }
  if (data.size() != expected) {
    m.fail("\"data\" holds " + std::to_string(data.size()) +
           " bytes where \"shape\" and \"dtype\" need " + std::to_string(expected));
  }
  // The matrix owns fresh memory; the copy below detaches the result from the message buffer.
  cv::Mat out(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, channels));
  // When the size is zero, nothing is copied, so an empty data pointer is never touched.
  if (expected > 0) std::memcpy(out.data, data.data(), expected);
  return out;
}

constexpr std::string_view IMAGE_ENCODING = "jpeg";
constexpr std::string_view IMAGE_FORMAT = "bgr";

// 8K UHD: far beyond what the cameras of a robot deliver (4K at most), yet a forged header of a
// few hundred bytes could otherwise make the decoder allocate gigabytes and spend seconds filling
// them.
constexpr std::int64_t MAX_IMAGE_PIXELS = 7680LL * 4320LL;

// Both fields are read from 16-bit fields of the frame header, so each lies between 0 and 65535.
struct JpegSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

bool is_frame_header(std::uint8_t marker) {
  // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC), which share the range.
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// These markers (TEM and RST0..RST7) carry no length field, so the next marker follows them
// directly.
bool is_standalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7);
}

// Big-endian, as JPEG stores it; the caller checks that both bytes are in range.
std::size_t read_u16(ByteView bytes, std::size_t at) {
  return (static_cast<std::size_t>(bytes[at]) << 8) | bytes[at + 1];
}

// The size that the frame header (SOFn) declares, found by walking the segments before it; the
// decoder trusts this size for its allocations.
JpegSize jpeg_size(const Message& m, ByteView jpeg) {
  // A JPEG must start with the SOI marker (FF D8).
  if (jpeg.size() < 2 || jpeg[0] != 0xff || jpeg[1] != 0xd8) m.fail("\"data\" is not a JPEG image");
  std::size_t at = 2;
  for (;;) {
    // Each segment must start with 0xff; any other byte means the walk has lost its place.
    if (at < jpeg.size() && jpeg[at] != 0xff) m.fail("\"data\" has a damaged JPEG header");
    while (at < jpeg.size() && jpeg[at] == 0xff) ++at;  // fill bytes may pad a marker
    if (at >= jpeg.size()) m.fail("\"data\" has a truncated JPEG header");
    const std::uint8_t marker = jpeg[at++];
    if (is_standalone(marker)) continue;
    // FF 00 is a stuffed byte that belongs inside entropy-coded data, never among header segments.
    if (marker == 0x00) m.fail("\"data\" has a damaged JPEG header");
    // Meeting SOI again, EOI or SOS before any frame header leaves no declared size to read.
    if (marker == 0xd8 || marker == 0xd9 || marker == 0xda)
      m.fail("\"data\" has no JPEG frame header");
    if (at + 2 > jpeg.size()) m.fail("\"data\" has a truncated JPEG header");
    // The length counts its own two bytes, so anything below 2 is impossible and the segment must
    // end within the buffer.
    const std::size_t length = read_u16(jpeg, at);
    if (length < 2 || at + length > jpeg.size()) m.fail("\"data\" has a truncated JPEG header");
    if (is_frame_header(marker)) {
      // precision, height, width, component count, then three bytes per component
      if (length < 8 || length != 8 + 3 * static_cast<std::size_t>(jpeg[at + 7]) ||
          jpeg[at + 7] == 0) {
        m.fail("\"data\" has a damaged JPEG frame header");
      }
      return {static_cast<std::int64_t>(read_u16(jpeg, at + 5)),
              static_cast<std::int64_t>(read_u16(jpeg, at + 3))};
    }
    // at pointed at the length field, and the length covers it, so this lands on the next marker.
    at += length;
  }
}

// Refuses, before any pixel is allocated, an image larger than a camera makes or other than the
// message says it is.
void check_declared_size(const Message& m, JpegSize declared, std::int64_t width,
                         std::int64_t height) {
  const auto size = [](std::int64_t w, std::int64_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
  };
  // JPEG allows a zero height (given later in a DNL segment), but it is refused here because the
  // size could not be checked first.
  if (declared.width == 0 || declared.height == 0) m.fail("the JPEG image declares no size");
  // Both factors are at most 65535, so the product cannot overflow int64; 7680x4320 passes
  // exactly, while 7681x4320 is refused.
  if (declared.width * declared.height > MAX_IMAGE_PIXELS) {
    m.fail("the JPEG image declares " + size(declared.width, declared.height) + ", more than " +
           std::to_string(MAX_IMAGE_PIXELS) + " pixels");
  }
  if (declared.width != width || declared.height != height) {
    m.fail("the JPEG image declares " + size(declared.width, declared.height) +
           ", the message says " + size(width, height));
  }
}

// The matrix wraps the message bytes without copying; the const_cast is needed only because
// cv::Mat has no constructor that takes const data, and the matrix is used only as decoder input.
cv::Mat decode_jpeg(const Message& m, ByteView jpeg) {
  const cv::Mat encoded(1, static_cast<int>(jpeg.size()), CV_8U,
                        const_cast<std::uint8_t*>(jpeg.data()));
  cv::Mat decoded;
  try {
    // IMREAD_COLOR yields three 8-bit BGR channels, converting grayscale JPEGs too.
    decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    m.fail(std::string("\"data\" does not decode as JPEG (") + e.err + ")");
  }
  // The decoder can fail by returning an empty matrix instead of throwing.
  if (decoded.empty()) m.fail("\"data\" is not a JPEG image");
  return decoded;
}

// Shared by both depth overloads: the four fixed entries are data, dtype, shape and timestamp, and
// write_description must write exactly description_entries more.
Bytes encode_depth(const DepthPayload& payload, const auto& write_description,
                   std::uint32_t description_entries) {
  if (payload.data.channels() != 1) {
    throw Error("depth map must have one channel, not " + std::to_string(payload.data.channels()));
  }
  Writer w(payload.data.total() * payload.data.elemSize() + 128);
  w.map(4 + description_entries);
  write_array_entries(w, payload.data);
  w.key("timestamp");
  w.integer(payload.timestamp);
  write_description(w);
  return std::move(w).take();
}

}  // namespace

// ---------------------------------------------------------------- image

Bytes serialize_image(const ImagePayload& payload, int quality, std::string_view format) {
  if (format != IMAGE_FORMAT) {
    throw Error("unsupported image format: \"" + std::string(format) + "\" (only \"bgr\")");
  }
  const cv::Mat& frame = payload.data;
  // An empty frame produces zero bytes rather than a map.
  if (frame.empty()) return {};
  if (frame.dims != 2 || frame.type() != CV_8UC3) {
    throw Error("image must be rows x cols x 3 with 8-bit elements");
  }
  // Callers pass the configured quality unchecked; the encoder's own range is 0..100.
  const int clamped = std::clamp(quality, 0, 100);
  // The encoder grows its output step by step; a buffer kept per thread has
  // reached frame size after the first frame, so later frames skip the regrowth.
  thread_local std::vector<std::uint8_t> jpeg;
  // imencode overwrites the buffer's contents, so nothing from the previous frame remains in it.
  if (!cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, clamped})) {
    throw Error("JPEG encoding failed");
  }
  Writer w(jpeg.size() + 96);
  // data, timestamp, encoding, format, width and height.
  w.map(6);
  w.key("data");
  w.binary(jpeg.data(), jpeg.size());
  w.key("timestamp");
  w.integer(payload.timestamp);
  w.key("encoding");
  w.text(IMAGE_ENCODING);
  w.key("format");
  w.text(IMAGE_FORMAT);
  w.key("width");
  // width is the column count and height is the row count, matching what deserialize_image
  // compares.
  w.integer(frame.cols);
  w.key("height");
  w.integer(frame.rows);
  return std::move(w).take();
}

ImageMessage deserialize_image(ByteView data) {
  // Text fields are checked before the JPEG is touched, and its declared size is checked before
  // decode_jpeg allocates anything.
  const Message m(data, "camera frame message");
  ImageMessage out;
  out.encoding = m.text("encoding");
  if (out.encoding != IMAGE_ENCODING) m.fail("unsupported \"encoding\": \"" + out.encoding + "\"");
  out.format = m.text("format");
  if (out.format != IMAGE_FORMAT) m.fail("unsupported \"format\": \"" + out.format + "\"");
  out.timestamp = m.integer("timestamp");
  const auto width = m.integer("width");
  const auto height = m.integer("height");
  const auto jpeg = m.binary("data");
  check_declared_size(m, jpeg_size(m, jpeg), width, height);
  out.data = decode_jpeg(m, jpeg);
  // The header walk reads only the first frame header, so the decoded size is compared again.
  if (out.data.cols != width || out.data.rows != height) {
    m.fail("the JPEG image is " + std::to_string(out.data.cols) + "x" +
           std::to_string(out.data.rows) + ", the message says " + std::to_string(width) + "x" +
           std::to_string(height));
  }
  return out;
}

// ---------------------------------------------------------------- depth

Bytes serialize_depth(const DepthPayload& payload, double depth_scale) {
  // Writes one description entry, depth_scale.
  return encode_depth(
      payload,
      [&](Writer& w) {
        w.key("depth_scale");
        w.float64(depth_scale);
      },
      1);
}

// Writes two description entries, min_depth and max_depth.
Bytes serialize_depth(const DepthPayload& payload, double min_depth, double max_depth) {
  return encode_depth(
      payload,
      [&](Writer& w) {
        w.key("min_depth");
        w.float64(min_depth);
        w.key("max_depth");
        w.float64(max_depth);
      },
      2);
}

DepthMessage deserialize_depth(ByteView data) {
  const Message m(data, "depth frame message");
  DepthMessage out;
  out.data = read_array(m);
  // A shape such as [480, 640, 3] decodes as three channels and is refused here.
  if (out.data.channels() != 1) m.fail("a depth map has one channel");
  out.timestamp = m.integer("timestamp");
  // All three description fields are optional; a message may carry any of them or none.
  out.depth_scale = m.optional_real("depth_scale");
  out.min_depth = m.optional_real("min_depth");
  out.max_depth = m.optional_real("max_depth");
  return out;
}

// ---------------------------------------------------------------- array

Bytes serialize_array(const cv::Mat& array) {
  Writer w(array.total() * array.elemSize() + 96);
  w.map(3);
  write_array_entries(w, array);
  return std::move(w).take();
}

// The Message temporary lives until read_array returns, and read_array copies the pixels, so the
// result does not depend on `data`.
cv::Mat deserialize_array(ByteView data) { return read_array(Message(data, "array message")); }

// ---------------------------------------------------------------- IMU

Bytes serialize_imu(const ImuMessage& message) {
  Writer w;
  // The count must match what follows: mag adds the fifth entry.
  w.map(message.mag ? 5 : 4);
  w.key("acc");
  w.float64_array(message.acc);
  w.key("gyro");
  w.float64_array(message.gyro);
  w.key("quat");
  w.float64_array(message.quat);
  w.key("timestamp");
  w.integer(message.timestamp);
  if (message.mag) {
    w.key("mag");
    w.float64_array(*message.mag);
  }
  return std::move(w).take();
}

ImuMessage deserialize_imu(ByteView data) {
  const Message m(data, "IMU message");
  ImuMessage out;
  // Each vector must have exactly its count of numbers, or decoding throws.
  out.acc = m.fixed_reals<3>("acc");
  out.gyro = m.fixed_reals<3>("gyro");
  out.quat = m.fixed_reals<4>("quat");
  out.timestamp = m.integer("timestamp");
  // A nil mag counts as absent, because find treats nil as absent.
  if (m.find("mag") != nullptr) out.mag = m.fixed_reals<3>("mag");
  return out;
}

// ---------------------------------------------------------------- lidar

namespace {

// Member pointers let writing and reading share one list of optional reals; its order is the order
// of the keys on the wire.
constexpr std::pair<const char*, std::optional<double> Lidar2DMessage::*> LIDAR_REALS[] = {
    {"angle_min", &Lidar2DMessage::angle_min},
    {"angle_max", &Lidar2DMessage::angle_max},
    {"angle_increment", &Lidar2DMessage::angle_increment},
    {"time_increment", &Lidar2DMessage::time_increment},
    {"scan_time", &Lidar2DMessage::scan_time},
    {"range_min", &Lidar2DMessage::range_min},
    {"range_max", &Lidar2DMessage::range_max},
};

}  // namespace

Bytes serialize_lidar_2d(const Lidar2DMessage& message) {
  // ranges is always written; every other entry counts only when set, and the count must match the
  // writes below.
  std::uint32_t entries =
      1 + (message.angles ? 1 : 0) + (message.timestamp ? 1 : 0) + (message.qualities ? 1 : 0);
  for (const auto& [name, field] : LIDAR_REALS) entries += (message.*field) ? 1 : 0;

  // A float32 takes five bytes, so ten per range leaves room to spare.
  Writer w(message.ranges.size() * 10 + 256);
  w.map(entries);
  w.key("ranges");
  // Ranges are written as float32 whatever their C++ type.
  w.float32_array(message.ranges);
  if (message.angles) {
    w.key("angles");
    w.float32_array(*message.angles);
  }
  if (message.timestamp) {
    w.key("timestamp");
    w.integer(*message.timestamp);
  }
  for (const auto& [name, field] : LIDAR_REALS) {
    if (message.*field) {
      w.key(name);
      w.float64(*(message.*field));
    }
  }
  if (message.qualities) {
    w.key("qualities");
    w.array(message.qualities->size());
    for (auto q : *message.qualities) w.unsigned_integer(q);
  }
  return std::move(w).take();
}

Lidar2DMessage deserialize_lidar_2d(ByteView data) {
  const Message m(data, "lidar scan message");
  Lidar2DMessage out;
  // ranges is required; integer values are accepted and converted to float.
  out.ranges = m.reals<float>("ranges");
  if (m.find("angles") != nullptr) out.angles = m.reals<float>("angles");
  out.timestamp = m.optional_integer("timestamp");
  // Absent or nil keys leave the field as nullopt.
  for (const auto& [name, field] : LIDAR_REALS) out.*field = m.optional_real(name);
  // A negative or non-integer quality makes decoding throw.
  if (m.find("qualities") != nullptr) out.qualities = m.uint32s("qualities");
  return out;
}

// ---------------------------------------------------------------- JSON

Bytes serialize_json(const nlohmann::ordered_json& value) {
  // A reply must not fail over one stray byte in a device name: invalid UTF-8 is
  // replaced by U+FFFD rather than refused.
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

// Parse errors become quilnet Error; ordered_json keeps the keys in their order in the text.
nlohmann::ordered_json deserialize_json(ByteView data) {
  try {
    return nlohmann::ordered_json::parse(data.begin(), data.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    throw Error(std::string("cannot decode JSON reply: ") + e.what());
  }
}

}  // namespace quilnet::serialization
