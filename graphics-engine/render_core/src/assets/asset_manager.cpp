/*
 * Turns image URLs into RGBA8 pixels and books what each source's decoded image takes against one
 * budget, with the file, header and media type helpers around that. An image runs from
 * `preload_image`, which yields a path, through `read_bytes` and the decoder to `to_rgba8`; a
 * source's image also passes `scale_to_fit` before it is booked. The bookings live in `held_`,
 * whose mutex guards the total and the per-source map, changed together so that they agree. A
 * booking stays until `release_source_image` drops it or a later load for the same source replaces
 * it.
 */
#include "graphics_engine/assets/asset_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/duration.hpp"

namespace graphics_engine::assets {

namespace fs = std::filesystem;
using shared_lib::AppError;
using shared_lib::ErrorCode;
using shared_lib::errors::ErrorCause;
using shared_lib::errors::application::create_generic_error;

namespace {

AppError generic_error(std::string_view message, std::optional<ErrorCause> cause = std::nullopt) {
    return create_generic_error(ErrorCode::Error, message, std::nullopt, std::move(cause));
}

ErrorCause io_cause(int error) { return ErrorCause::named("Os", std::strerror(error)); }

// An open file descriptor, closed with the object.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by then perhaps another file's.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // The close's own result: a delayed write error shows here.
    int release_and_close() {
        const int result = ::close(fd_);
        // Forgotten even when the close failed, so that the destructor does not close the number
        // again.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// The random part keeps two writers of the same target apart: "logo.png" with the number 255 gives
// ".logo.png.00000000000000ff.part". The generator is per thread, so it needs no lock.
std::string temporary_name(const fs::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".{}.{:016x}.part", path.filename().string(), random());
}

}  // namespace

AssetManager::AssetManager(fs::path assets_folder, AuthTokenProvider auth_token_provider, ServiceSettings service)
    : assets_folder_(std::move(assets_folder)),
      auth_token_provider_(std::move(auth_token_provider)),
      service_(std::move(service)),
      brush_(std::make_shared<BrushSlot>()) {}

// Creates the folder when it is missing; one that already exists is no error, so callers need not
// prepare anything first.
AppResult<fs::path> AssetManager::get_assets_folder(AssetType type) const {
    fs::path folder = assets_folder_ / std::string(to_string(type));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(
            generic_error("Failed to create assets directory", ErrorCause::named("Os", ec.message())));
    return folder;
}

AppResult<fs::path> AssetManager::generate_file_path(std::string_view url, AssetType type) const {
    auto folder = get_assets_folder(type);
    if (!folder) return std::unexpected(folder.error());
    return *folder / asset_file_name(url, type);
}

// Returns the picture at its decoded size and books nothing; only `load_source_image` counts
// towards the budget.
boost::asio::awaitable<AppResult<ImageAsset>> AssetManager::load_image(std::string url) const {
    auto path = co_await preload_image(url);
    if (!path) co_return std::unexpected(path.error());
    auto decoded = load_image_file(*path);
    if (!decoded) co_return std::unexpected(decoded.error());
    co_return to_rgba8(std::move(*decoded));
}

boost::asio::awaitable<AppResult<ImageAsset>> AssetManager::load_source_image(std::string source_id,
                                                                              std::string url) const {
    auto path = co_await preload_image(url);
    if (!path) co_return std::unexpected(path.error());
    auto decoded = load_image_file(*path);
    if (!decoded) co_return std::unexpected(decoded.error());
    ImageAsset kept = scale_to_fit(to_rgba8(std::move(*decoded)));
    const std::uint64_t bytes = kept.pixels.size();
    // Taken after the last `co_await`, so the mutex is never held while the coroutine is
    // suspended.
    std::lock_guard lock(held_->mutex);
    const auto earlier = held_->by_source.find(source_id);
    // What this source already holds is taken off first, as the new image replaces it. With 100
    // bytes held, 30 of them by this source, a new image of 50 is checked and booked as 70 + 50 =
    // 120, not 150.
    const std::uint64_t others = held_->total - (earlier == held_->by_source.end() ? 0 : earlier->second);
    // A refusal returns before anything is changed: the source's earlier booking and the total
    // stay as they were.
    if (others + bytes > shared_lib::studio::source::kImageBudgetBytes) {
        co_return std::unexpected(
            create_generic_error(ErrorCode::Error,
                                 fmt::format("Images of this studio would take more than {} MiB once decoded",
                                             shared_lib::studio::source::kImageBudgetBytes >> 20),
                                 source_id));
    }
    held_->total = others + bytes;
    held_->by_source[std::move(source_id)] = bytes;
    co_return kept;
}

// A source without a booking is ignored, so releasing twice does not take its bytes off the total
// twice.
void AssetManager::release_source_image(std::string_view source_id) const {
    std::lock_guard lock(held_->mutex);
    const auto held = held_->by_source.find(std::string(source_id));
    if (held == held_->by_source.end()) return;
    held_->total -= held->second;
    held_->by_source.erase(held);
}

std::uint64_t AssetManager::held_image_bytes() const {
    std::lock_guard lock(held_->mutex);
    return held_->total;
}

boost::asio::awaitable<BrushGuard> AssetManager::get_brush_mut() const { co_return co_await brush_->get_brush_mut(); }

boost::asio::awaitable<void> AssetManager::initialize_brush() const { co_await get_brush_mut(); }

// The token is asked for on every call and not kept here, so a renewed one is used from the next
// call on.
AppResult<HeaderMap> AssetManager::auth_headers() const {
    auto token = auth_token_provider_();
    if (!token) return std::unexpected(token.error());
    std::string value = "Bearer " + *token;
    // Control characters other than tab are refused: a line break within the token would end the
    // header and start another. The cast to unsigned keeps bytes from 0x80 up from comparing as
    // negative, so they pass.
    const bool valid = std::ranges::none_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
    if (!valid) return std::unexpected(generic_error("Invalid auth header"));
    return HeaderMap{{"Authorization", std::move(value)}};
}

shared_lib::http::Client AssetManager::new_client() const {
    return shared_lib::http::Client(shared_lib::http::ClientConfig{3, 1000, 60000, service_.sleep}, service_.transport);
}

// Writes beside the target and renames over it, so a reader of `path` finds either the earlier
// file or the complete new one. The temporary file shares the target's folder because a rename
// cannot cross file systems.
AppResult<void> write_file_atomically(const fs::path& path, std::span<const std::byte> bytes,
                                      std::string_view write_error) {
    const fs::path temporary = path.parent_path() / temporary_name(path);
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return std::unexpected(generic_error(fmt::format("Failed to create file {}", path.string()), io_cause(errno)));
    // Takes the error number by value, since removing the temporary file may overwrite `errno`.
    auto fail = [&](int error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(generic_error(write_error, io_cause(error)));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        // One call may accept only part of the bytes, so the loop goes on from `written`; an
        // interrupted call is repeated with the same rest.
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        written += static_cast<std::size_t>(n);
    }
    // Closed before the rename, so that an error reported only here still leaves the target
    // untouched.
    if (fd.release_and_close() != 0) return fail(errno);
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) return fail(ec.value());
    return {};
}

AppResult<std::vector<std::byte>> read_bytes(std::string_view path) {
    const auto start = std::chrono::steady_clock::now();
    auto fail = [&](ErrorCause cause) {
        return std::unexpected(generic_error(fmt::format("Failed to read file {}", path), std::move(cause)));
    };
    // Opened without waiting and checked on the open file: a pipe with no
    // writer would hold the open for ever, a device the reading, and a path
    // checked before opening could be swapped in between.
    Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_cause(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(io_cause(errno));
    if (!S_ISREG(status.st_mode)) return fail(ErrorCause::named("Os", std::string(kNotARegularFile)));
    std::vector<std::byte> bytes;
    // The size is only a hint that saves reallocations. The loop reads until the end of the file,
    // so one that grew or shrank since `fstat` is still taken as it is.
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::byte chunk[65536];
    for (;;) {
        const auto got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(io_cause(errno));
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    shared_lib::logging::debug(kLogTarget, "read bytes in {}",
                               shared_lib::utils::duration::duration_text(std::chrono::steady_clock::now() - start));
    return bytes;
}

AppResult<DecodedImage> load_image_file(std::string_view path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    return load_image_from_bytes(*bytes);
}

bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        return url.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    };
    return starts("http://") || starts("https://");
}

// Goes by the text after the last dot and not by the content: "a.b.PNG" is image/png, while a name
// without a dot or with an extension not in the table is application/octet-stream. Only the file's
// side is lowered, so the table's extensions must be lower case.
std::string_view media_type_of(std::string_view file_name) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Entry kTypes[] = {
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"jfif", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"avif", "image/avif"},
        {"svg", "image/svg+xml"},
        {"hdr", "image/vnd.radiance"},
        {"exr", "image/x-exr"},
        {"dds", "image/vnd-ms.dds"},
        {"pbm", "image/x-portable-bitmap"},
        {"pgm", "image/x-portable-graymap"},
        {"ppm", "image/x-portable-pixmap"},
        {"pnm", "image/x-portable-anymap"},
        {"heic", "image/heic"},
    };
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string_view extension = file_name.substr(dot + 1);
    for (const auto& e : kTypes)
        if (std::ranges::equal(e.extension, extension,
                               [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
            return e.type;
    return "application/octet-stream";
}

}  // namespace graphics_engine::assets
