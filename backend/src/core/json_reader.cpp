#include "core/json_reader.h"

#include <utility>
#include <vector>

namespace velmora::server {

namespace {

using json = nlohmann::json;

// Builds the value from the parser's events, counting as it goes; answering
// false ends the parse at once. The path of open containers is kept as
// pointers: a container is only added to while it is the innermost one, so
// the pointers to its ancestors' last element stay valid.
class BoundedBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit BoundedBuilder(const JsonLimits &limits) : limits_(limits) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t &) { return put(v); }
    bool string(string_t &v) { return put(std::move(v)); }
    bool binary(binary_t &) { return fail(JsonFault::Invalid); }   // never from JSON text

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t &name)
    {
        if (!count())
            return false;
        slot_ = &(*path_.back())[std::move(name)];
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const json::exception &) { return fail(JsonFault::Invalid); }

    JsonFault fault() const { return fault_; }
    json take() { return std::move(root_); }

private:
    bool fail(JsonFault fault)
    {
        fault_ = fault;
        return false;
    }

    bool count()
    {
        if (++values_ > limits_.maxValues)
            return fail(JsonFault::TooManyValues);
        return true;
    }

    // Where the next value goes: the root, the member just named, or the end
    // of the innermost array.
    json *place(json &&value)
    {
        if (path_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json &parent = *path_.back();
        if (parent.is_array()) {
            parent.get_ref<json::array_t &>().push_back(std::move(value));
            return &parent.get_ref<json::array_t &>().back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    template <class V>
    bool put(V &&v)
    {
        if (!count())
            return false;
        place(json(std::forward<V>(v)));
        return true;
    }

    bool open(json &&container)
    {
        if (path_.size() >= limits_.maxDepth)
            return fail(JsonFault::TooDeep);
        if (!count())
            return false;
        path_.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        path_.pop_back();
        return true;
    }

    const JsonLimits limits_;
    json root_;
    std::vector<json *> path_;
    json *slot_ = nullptr;
    std::size_t values_ = 0;
    JsonFault fault_ = JsonFault::None;
};

} // namespace

JsonRead readJson(std::string_view text, const JsonLimits &limits)
{
    JsonRead out;
    // No JSON text holds a NUL byte, and the parser would take one for the
    // end of the text and ignore what follows.
    if (text.find('\0') != std::string_view::npos) {
        out.fault = JsonFault::Invalid;
        return out;
    }
    // The parser skips one leading UTF-8 byte-order mark itself.
    BoundedBuilder builder(limits);
    if (json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json, true, false)) {
        out.value = builder.take();
        return out;
    }
    out.fault = builder.fault() == JsonFault::None ? JsonFault::Invalid : builder.fault();
    return out;   // what was built so far goes with the builder
}

std::string jsonFaultMessage(JsonFault fault, const JsonLimits &limits)
{
    switch (fault) {
    case JsonFault::TooDeep:
        return "JSON nested deeper than " + std::to_string(limits.maxDepth) + " levels";
    case JsonFault::TooManyValues:
        return "JSON holds more than " + std::to_string(limits.maxValues) + " values";
    case JsonFault::Invalid:
        return "invalid JSON";
    case JsonFault::None:
        break;
    }
    return {};
}

} // namespace velmora::server
