/*
 * Turns the pickle of a torch state dict into descriptions of its tensors (name, type, storage
 * key, offset, shape, stride) without touching the weights themselves. Reader works as a small
 * stack machine: interpret() reads opcodes, makes values in an arena and moves their indices
 * between the operand stack and the memo until STOP, then collect() flattens the one object left.
 * Nothing the pickle names is imported or run; a known global becomes a label that reduce() and
 * persistentLoad() recognise. Input outside the accepted opcodes, globals and structures ends in a
 * CheckpointError, with no partial result.
 */
#include "platform/speechengine/TorchPickle.h"

#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/speechengine/CheckpointError.h"

namespace murmly {
namespace {

// Far more than a state dict of a few thousand tensors needs, far less than would hurt.
constexpr std::size_t kMaxValues = 4'000'000;
// Bounds the tuples accepted as a tensor's size or stride, see asCounts().
constexpr std::size_t kMaxDimensions = 16;

// Boolean and integer stay separate kinds although both use Value::integer, so asCount() refuses
// True where a count is expected.
enum class Kind {
  none, boolean, integer, floating, string, tuple, list, dict, global, storage, tensor, mark
};
enum class Global { orderedDict, rebuildTensor, floatStorage, longStorage };

// Values live in one arena and refer to each other by index: a memo entry and every container
// holding it share one value, and a container that holds itself is a loop of indices that the
// final walk detects, not a cycle of owners.
struct Value {
  // Decides which of the fields below mean anything; the rest keep their defaults, so check it
  // before reading them.
  Kind kind = Kind::none;
  std::int64_t integer = 0;  // boolean, integer; global: the Global
  std::string text;          // string; storage: key
  std::vector<std::size_t> items;  // tuple, list; dict: key, value, key, value...
  // storage
  PickledTensor::Type storageType = PickledTensor::Type::float32;
  // Counted in elements, not bytes, as declared by the persistent id.
  std::uint64_t storageElements = 0;
  // tensor
  std::size_t storage = 0;
  // Where the tensor begins within its storage, in elements.
  std::uint64_t offset = 0;
  std::vector<std::uint64_t> shape, stride;
};

// Being noreturn, it can end a branch that would otherwise owe a return value, and code after a
// failed check may rely on the check having held.
[[noreturn]] void fail(const std::string& what) {
  throw CheckpointError("The checkpoint's state dict cannot be read: " + what);
}

class Reader {
 public:
  // Borrows the bytes: they must stay alive until run() returns. The results own copies of their
  // strings and shapes.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Meant to be called once per Reader, since the position, stack and memo are not reset between
  // calls.
  std::vector<PickledTensor> run() {
    const std::size_t top = interpret();
    return collect(top);
  }

 private:
  // The only place the arena grows, and growth may move every Value. A reference from at() is
  // therefore dead after this call, while an index stays good; callers copy what they need into
  // the new Value first.
  std::size_t make(Value value) {
    if (arena_.size() >= kMaxValues) fail("it holds too many values");
    arena_.push_back(std::move(value));
    return arena_.size() - 1;
  }
  std::size_t makeInteger(std::int64_t v) {
    Value value;
    value.kind = Kind::integer;
    value.integer = v;
    return make(std::move(value));
  }

  std::uint8_t byte() {
    if (position_ >= bytes_.size()) fail("it ends early");
    return bytes_[position_++];
  }
  // Compares with the bytes remaining rather than adding count to position_, because a huge 64-bit
  // count would wrap the sum. The subtraction cannot wrap, as position_ never passes the end.
  std::span<const std::uint8_t> take(std::uint64_t count) {
    if (count > bytes_.size() - position_) fail("a length runs past its end");
    auto part = bytes_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return part;
  }
  // Least significant byte first, so the loop starts at the last byte: 01 02 gives 0x02, then
  // 0x0201 = 513. Widths above 8 would shift the top bytes out; callers stay within that.
  std::uint64_t little(int width) {
    const auto part = take(static_cast<std::uint64_t>(width));
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | part[static_cast<std::size_t>(i)];
    return v;
  }
  std::string line() {
    std::string text;
    for (;;) {
      const auto c = byte();
      if (c == '\n') return text;
      // Without a cap, a missing newline would gather the whole rest of the pickle into one name.
      if (text.size() > 256) fail("a global's name is too long");
      text.push_back(static_cast<char>(c));
    }
  }

  // Values below the latest mark are out of reach until popToMark() removes that mark. This keeps
  // every entry of marks_ at or below the stack's size, which popToMark() needs for its iterator
  // arithmetic.
  std::size_t pop() {
    if (stack_.empty() || (marks_.size() && stack_.size() <= marks_.back())) fail("its stack runs empty");
    const auto v = stack_.back();
    stack_.pop_back();
    return v;
  }
  std::size_t top() {
    if (stack_.empty() || (marks_.size() && stack_.size() <= marks_.back())) fail("its stack runs empty");
    return stack_.back();
  }
  // Returns the values above the latest mark in the order they were pushed. With a stack of 7, 8,
  // 9 and a mark at 1 it returns 8, 9 and leaves 7. Nothing above the mark gives an empty list.
  std::vector<std::size_t> popToMark() {
    if (marks_.empty()) fail("it pops a mark that was never set");
    const auto mark = marks_.back();
    marks_.pop_back();
    std::vector<std::size_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return items;
  }
  std::size_t tuple(std::vector<std::size_t> items) {
    Value value;
    value.kind = Kind::tuple;
    value.items = std::move(items);
    return make(std::move(value));
  }
  // Leaves the value on the stack and records only its index, so items added to a container later
  // are also seen through the memo. An index used before is overwritten.
  void memoPut(std::uint64_t index) {
    if (index > kMaxValues) fail("a memo index is out of range");
    memo_[index] = top();
  }
  void memoGet(std::uint64_t index) {
    const auto found = memo_.find(index);
    if (found == memo_.end()) fail("it refers to a memo entry that does not exist");
    stack_.push_back(found->second);
  }
  // Unchecked: indices must come from make(). The reference lasts only until the next make().
  Value& at(std::size_t index) { return arena_[index]; }

  // The accepted list of globals; any other name fails here, before it can be called. Both strings
  // may lie inside the arena (STACK_GLOBAL passes them so), hence they are read only before
  // make().
  std::size_t global(const std::string& module, const std::string& name) {
    Value value;
    value.kind = Kind::global;
    if (module == "collections" && name == "OrderedDict") value.integer = static_cast<int>(Global::orderedDict);
    else if (module == "torch._utils" && name == "_rebuild_tensor_v2") value.integer = static_cast<int>(Global::rebuildTensor);
    else if (module == "torch" && name == "FloatStorage") value.integer = static_cast<int>(Global::floatStorage);
    else if (module == "torch" && name == "LongStorage") value.integer = static_cast<int>(Global::longStorage);
    else fail("it names " + module + "." + name + ", which a state dict of this model does not use");
    return make(std::move(value));
  }

  std::uint64_t asCount(std::size_t index, const char* what) {
    const auto& v = at(index);
    if (v.kind != Kind::integer || v.integer < 0) fail(std::string(what) + " is not a count");
    return static_cast<std::uint64_t>(v.integer);
  }
  // An empty tuple is valid and gives no dimensions, which is how a scalar tensor appears.
  std::vector<std::uint64_t> asCounts(std::size_t index, const char* what) {
    const auto& v = at(index);
    if (v.kind != Kind::tuple || v.items.size() > kMaxDimensions) fail(std::string(what) + " is not a tuple of counts");
    std::vector<std::uint64_t> counts;
    for (const auto item : v.items) counts.push_back(asCount(item, what));
    return counts;
  }

  // Expects ("storage", type, key, location, element count). For example ("storage", FloatStorage,
  // "0", "cpu", 100) becomes a float32 storage with key "0" and 100 elements. The location at
  // index 3 is not looked at.
  std::size_t persistentLoad(std::size_t pid) {
    const auto& id = at(pid);
    if (id.kind != Kind::tuple || id.items.size() != 5) fail("a persistent id is not a storage");
    const auto& tag = at(id.items[0]);
    const auto& type = at(id.items[1]);
    const auto& key = at(id.items[2]);
    if (tag.kind != Kind::string || tag.text != "storage") fail("a persistent id is not a storage");
    if (type.kind != Kind::global || (type.integer != static_cast<int>(Global::floatStorage) &&
                                      type.integer != static_cast<int>(Global::longStorage))) {
      fail("a storage is neither float nor long");
    }
    // Letters, digits and underscores only, so a key holds no dot, slash or space.
    if (key.kind != Kind::string || key.text.empty() || key.text.size() > 64 ||
        key.text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos) {
      fail("a storage key is not a plain name");
    }
    Value value;
    value.kind = Kind::storage;
    value.text = key.text;
    value.storageType = type.integer == static_cast<int>(Global::floatStorage) ? PickledTensor::Type::float32
                                                                               : PickledTensor::Type::int64;
    value.storageElements = asCount(id.items[4], "a storage's size");
    return make(std::move(value));
  }

  // Carries out the two calls a state dict makes: OrderedDict() gives an empty dict that SETITEM
  // and SETITEMS fill afterwards, and the tensor rebuild gives a view onto a storage.
  std::size_t reduce(std::size_t callable, std::size_t arguments) {
    const auto& f = at(callable);
    const auto& args = at(arguments);
    if (f.kind != Kind::global || args.kind != Kind::tuple) fail("it calls something that is not a known global");
    if (f.integer == static_cast<int>(Global::orderedDict)) {
      if (!args.items.empty()) fail("an OrderedDict is built with arguments");
      Value value;
      value.kind = Kind::dict;
      return make(std::move(value));
    }
    if (f.integer != static_cast<int>(Global::rebuildTensor)) fail("it calls a storage type");
    // Only the first four arguments, storage, offset, size and stride, are used; the remaining two
    // or three are accepted unread.
    if (args.items.size() != 6 && args.items.size() != 7) fail("a tensor is rebuilt with the wrong arguments");
    const auto storage = args.items[0];
    if (at(storage).kind != Kind::storage) fail("a tensor's storage is not a storage");
    Value value;
    value.kind = Kind::tensor;
    value.storage = storage;
    value.offset = asCount(args.items[1], "a tensor's offset");
    value.shape = asCounts(args.items[2], "a tensor's size");
    value.stride = asCounts(args.items[3], "a tensor's stride");
    // isContiguous() indexes stride by the positions of shape, so the two must match in length.
    if (value.shape.size() != value.stride.size()) fail("a tensor's size and stride differ in length");
    return make(std::move(value));
  }

  // Pairs are appended in order and an existing key is not replaced; collect() is what rejects a
  // repeated name.
  void setItems(std::size_t dict, const std::vector<std::size_t>& items) {
    if (at(dict).kind != Kind::dict) fail("it sets items of something that is not a dict");
    if (items.size() % 2 != 0) fail("it sets a key without a value");
    auto& target = at(dict).items;
    target.insert(target.end(), items.begin(), items.end());
  }

  // Leaves the loop only by STOP or by fail(): input without a STOP runs into byte()'s end check.
  // Bytes after STOP are not read.
  std::size_t interpret() {
    for (;;) {
      const auto op = byte();
      switch (op) {
        case 0x80: {  // PROTO
          const auto version = byte();
          if (version < 2 || version > 4) fail("its protocol " + std::to_string(version) + " is not 2 to 4");
          break;
        }
        case 0x95: take(8); break;  // FRAME: the frames' bytes follow inline
        case '.': {                 // STOP
          const auto result = pop();
          // The result must be the only value, with no mark open.
          if (!stack_.empty() || !marks_.empty()) fail("it stops with values left over");
          return result;
        }
        case '(': marks_.push_back(stack_.size()); break;  // MARK
        case ')': stack_.push_back(tuple({})); break;      // EMPTY_TUPLE
        case 't': stack_.push_back(tuple(popToMark())); break;
        case 0x85: { auto a = pop(); stack_.push_back(tuple({a})); break; }
        // The top of the stack is the last element, so b is popped before a to keep the tuple in
        // order.
        case 0x86: { auto b = pop(); auto a = pop(); stack_.push_back(tuple({a, b})); break; }
        case 0x87: { auto c = pop(); auto b = pop(); auto a = pop(); stack_.push_back(tuple({a, b, c})); break; }
        case ']': { Value v; v.kind = Kind::list; stack_.push_back(make(std::move(v))); break; }
        case '}': { Value v; v.kind = Kind::dict; stack_.push_back(make(std::move(v))); break; }
        case 'a': {  // APPEND
          const auto item = pop();
          if (at(top()).kind != Kind::list) fail("it appends to something that is not a list");
          at(top()).items.push_back(item);
          break;
        }
        case 'e': {  // APPENDS
          auto items = popToMark();
          if (at(top()).kind != Kind::list) fail("it appends to something that is not a list");
          auto& list = at(top()).items;
          list.insert(list.end(), items.begin(), items.end());
          break;
        }
        case 's': {  // SETITEM
          const auto value = pop();
          const auto key = pop();
          setItems(top(), {key, value});
          break;
        }
        case 'u': {  // SETITEMS
          auto items = popToMark();
          setItems(top(), items);
          break;
        }
        case 'N': { Value v; v.kind = Kind::none; stack_.push_back(make(std::move(v))); break; }
        case 0x88: case 0x89: {
          Value v;
          v.kind = Kind::boolean;
          v.integer = op == 0x88;
          stack_.push_back(make(std::move(v)));
          break;
        }
        case 'K': stack_.push_back(makeInteger(byte())); break;
        case 'M': stack_.push_back(makeInteger(static_cast<std::int64_t>(little(2)))); break;
        // The cast through int32_t restores the sign: FF FF FF FF is -1, whereas the K and M forms
        // are unsigned.
        case 'J': stack_.push_back(makeInteger(static_cast<std::int32_t>(little(4)))); break;
        case 0x8a: {  // LONG1
          const auto width = byte();
          if (width > 8) fail("an integer is wider than 64 bits");
          // Zero bytes encode 0. It is handled apart because the sign test below would shift by
          // -1.
          if (width == 0) { stack_.push_back(makeInteger(0)); break; }
          auto v = little(width);
          // Extends the two's complement sign. One byte FF is 255 with bit 7 set, so the upper 56
          // bits are filled and the result is -1; FF 00 has bit 15 clear and stays 255. At 8 bytes
          // the sign is already in place, and a shift by 64 would be undefined.
          if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~0ULL << (8 * width);
          stack_.push_back(makeInteger(static_cast<std::int64_t>(v)));
          break;
        }
        case 'G': {  // BINFLOAT, big-endian
          const auto part = take(8);
          std::uint64_t bits = 0;
          for (const auto b : part) bits = (bits << 8) | b;
          Value v;
          v.kind = Kind::floating;
          // Holds the double's bit pattern, not a number converted to integer; the kind keeps it
          // from passing as a count.
          std::memcpy(&v.integer, &bits, 8);
          stack_.push_back(make(std::move(v)));
          break;
        }
        case 'X': case 0x8c: case 'T': case 'U': case 'B': case 'C': {
          // BINUNICODE, SHORT_BINUNICODE, BINSTRING, SHORT_BINSTRING, BINBYTES, SHORT_BINBYTES
          const std::uint64_t length = (op == 0x8c || op == 'U' || op == 'C') ? byte() : little(4);
          const auto part = take(length);
          Value v;
          v.kind = Kind::string;
          // Text and byte strings share one kind, and the bytes are copied with no check of their
          // encoding.
          v.text.assign(part.begin(), part.end());
          stack_.push_back(make(std::move(v)));
          break;
        }
        case 'c': {  // GLOBAL
          auto module = line();
          auto name = line();
          stack_.push_back(global(module, name));
          break;
        }
        case 0x93: {  // STACK_GLOBAL
          const auto name = pop();
          const auto module = pop();
          if (at(module).kind != Kind::string || at(name).kind != Kind::string) fail("a global's name is not text");
          stack_.push_back(global(at(module).text, at(name).text));
          break;
        }
        case 'Q': { const auto pid = pop(); stack_.push_back(persistentLoad(pid)); break; }  // BINPERSID
        case 'R': {  // REDUCE
          const auto arguments = pop();
          const auto callable = pop();
          stack_.push_back(reduce(callable, arguments));
          break;
        }
        case 'b': {  // BUILD: the state dict's _metadata; kept out of the result
          // Discards the state and leaves the dict on the stack as the result of the BUILD.
          pop();
          if (at(top()).kind != Kind::dict) fail("it builds something that is not an OrderedDict");
          break;
        }
        case 'q': memoPut(byte()); break;      // BINPUT
        case 'r': memoPut(little(4)); break;   // LONG_BINPUT
        // Carries no index of its own: the entry's number is the count of entries so far, the
        // first being 0.
        case 0x94: memoPut(memo_.size()); break;  // MEMOIZE
        case 'h': memoGet(byte()); break;      // BINGET
        case 'j': memoGet(little(4)); break;   // LONG_BINGET
        case '0': pop(); break;                // POP
        default: {
          char code[8];
          std::snprintf(code, sizeof code, "0x%02x", op);
          fail(std::string("it uses the opcode ") + code + ", which a state dict does not use");
        }
      }
    }
  }

  // Looks one level deep and never recurses, so a dict that contains itself simply fails as a
  // value that is not a tensor. Tensors come out in the order their keys were set.
  std::vector<PickledTensor> collect(std::size_t topIndex) {
    const auto& dict = at(topIndex);
    if (dict.kind != Kind::dict) fail("its top-level object is not an OrderedDict");
    std::vector<PickledTensor> tensors;
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i + 1 < dict.items.size(); i += 2) {
      const auto& key = at(dict.items[i]);
      const auto& value = at(dict.items[i + 1]);
      if (key.kind != Kind::string) fail("a key is not a name");
      if (value.kind != Kind::tensor) fail(key.text + " is not a tensor");
      if (!names.insert(key.text).second) fail(key.text + " appears twice");
      // reduce() has checked that this index is a storage. Several tensors may share one, and then
      // carry the same storageKey with their own offsets.
      const auto& storage = at(value.storage);
      PickledTensor tensor;
      tensor.name = key.text;
      tensor.type = storage.storageType;
      tensor.storageKey = storage.text;
      tensor.storageElements = storage.storageElements;
      tensor.offset = value.offset;
      tensor.shape = value.shape;
      tensor.stride = value.stride;
      tensors.push_back(std::move(tensor));
    }
    return tensors;
  }

  std::span<const std::uint8_t> bytes_;
  // Next unread byte, at most bytes_.size().
  std::size_t position_ = 0;
  std::vector<Value> arena_;
  std::vector<std::size_t> stack_;
  // Stack sizes at the moment each open MARK was read, innermost last.
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, std::size_t> memo_;
};

}  // namespace

// Saturates instead of wrapping: {2, 3} gives 6, but {2^40, 2^40} gives UINT64_MAX, which callers
// must treat as too large. No dimensions gives 1, a scalar.
std::uint64_t PickledTensor::elementCount() const {
  std::uint64_t count = 1;
  for (const auto d : shape) {
    // The test for zero guards the division.
    if (d != 0 && count > UINT64_MAX / d) return UINT64_MAX;
    count *= d;
  }
  return count;
}

// True for row-major layout without gaps, checked from the last dimension back. Shape {2, 3} needs
// strides {3, 1}: 1 for the last, then 1 * 3 for the first; the transposed {1, 2} fails.
bool PickledTensor::isContiguous() const {
  std::uint64_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    // A dimension of size 1 is never stepped along, so its stride may be anything.
    if (shape[i] != 1 && stride[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

std::vector<PickledTensor> readTorchStateDict(std::span<const std::uint8_t> pickle) { return Reader(pickle).run(); }

}  // namespace murmly
