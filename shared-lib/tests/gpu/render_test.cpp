/*
 * Draws small scenes into textures a few pixels wide, reads them back and compares the bytes with
 * values worked out by hand. The fixture builds the layouts, quad buffers and sampler once per
 * test; a test then picks pipeline states, packs matrices and alpha into uniform bind groups,
 * records a pass, submits it and reads the target. A pass has to end before its encoder is
 * submitted or records anything else, which the tests arrange through the scope of the pass
 * object. Other tests provoke errors instead and look for a part of the message, from finish() for
 * recording mistakes and from pipeline creation for shader constants.
 */
#include <cmath>

#include "gpu_fixture.hpp"
#include "quad_shader.hpp"

namespace shared_lib::gpu::testing {
namespace {

// The vertex of every textured quad: position, texture coordinates, colour.
struct Vertex {
    // Declared in the order and at the offsets that kVertexLayout lists; moving a field means
    // changing both.
    float position[3];
    float tex_coords[2];
    // Fed to location 2, which the quad shader does not declare, so it has no effect on the
    // picture.
    float color[3];
};
// Eight floats of 4 bytes. The attribute offsets written as plain numbers below hold only as long
// as there is no padding.
static_assert(sizeof(Vertex) == 32);

// Attributes are given as format, byte offset, shader location. The offsets follow from the sizes
// before them: 3 × 4 = 12 for the texture coordinates and 12 + 2 × 4 = 20 for the colour.
const VertexBufferLayout kVertexLayout{
    .array_stride = sizeof(Vertex),
    .attributes = {
        {VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x2, 12, 1}, {VertexFormat::Float32x3, 20, 2}}};

// A unit quad in the render code's order: bottom-left, bottom-right, top-left, top-right.
const std::vector<Vertex> kUnitQuad{{{0, 1, 0}, {0, 1}, {1, 1, 1}},
                                    {{1, 1, 0}, {1, 1}, {1, 1, 1}},
                                    {{0, 0, 0}, {0, 0}, {1, 1, 1}},
                                    {{1, 0, 0}, {1, 0}, {1, 1, 1}}};
// Two triangles sharing the diagonal from bottom-right to top-left. Both run counter-clockwise on
// screen, so culling treats the two halves alike.
const std::vector<std::uint32_t> kQuadIndices{0, 1, 2, 1, 3, 2};

// Column-major 4 × 4.
using Matrix = std::array<float, 16>;

// Target pixels (origin top-left) to clip space.
Matrix projection(float w, float h) { return {2 / w, 0, 0, 0, 0, -2 / h, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1}; }
// Scales the unit quad to `size` pixels and moves its top-left corner to (x, y); the translation
// fills the last column. place(2, 2, 4, 0) takes corner (1, 1) to pixel (6, 6), and projection(8,
// 8) takes that to 6 × 2/8 - 1 = 0.5 and 1 - 6 × 2/8 = -0.5. The projection leaves z alone, so `z`
// is the depth the quad is drawn at.
Matrix place(float x, float y, float size, float z) { return {size, 0, 0, 0, 0, size, 0, 0, 0, 0, 1, 0, x, y, z, 1}; }

// Byte image of the shader's std140 block `Uniforms`: the matrix fills bytes 0 to 63 and alpha
// follows at 64. The order of the fields must match the block.
struct QuadUniforms {
    Matrix transform;
    float alpha;
    // std140 rounds the block up to a multiple of 16 bytes: 64 + 4 + 12 = 80. Without the padding
    // the buffer would end before the block does.
    float pad[3];
};

// Holds what the quad shader needs whatever the test, and helpers that turn textures and matrices
// into bind groups. Tests with a shader of their own use just the device and the texture helpers
// of the base.
class RenderTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A skip in the base's SetUp ends only that method, so it has to be asked for here before
        // the device is used.
        if (IsSkipped()) return;
        // Reports with EXPECT because an ASSERT returns without a value, which a lambda returning
        // a layout does not allow.
        auto layout = [&](const char* label, std::vector<BindGroupLayoutEntry> entries) {
            auto l = device_.create_bind_group_layout({.label = label, .entries = std::move(entries)});
            EXPECT_TRUE(l) << l.error().message();
            return *l;
        };
        // The vertex stage reads the transform and the fragment stage the alpha of the same block.
        auto both = ShaderStage::Vertex | ShaderStage::Fragment;
        // The shader declares one combined sampler2D at binding 0, while the layout lists the
        // texture at 0 and its sampler at 1.
        texture_layout_ =
            layout("texture_bind_group_layout", {BindGroupLayoutEntry::texture(0, ShaderStage::Fragment),
                                                 BindGroupLayoutEntry::sampler(1, ShaderStage::Fragment)});
        // Serves group 1 (transform and alpha) as well as group 2 (projection), so a group from
        // uniform_group() fits either index.
        uniform_layout_ = layout("uniform_bind_group_layout", {BindGroupLayoutEntry::uniform_buffer(0, both)});
        // The position in this list is the group index the shader names in BINDING(group,
        // binding): texture, uniforms, projection.
        auto pipeline_layout =
            device_.create_pipeline_layout({.label = "Render Pipeline Layout",
                                            .bind_group_layouts = {texture_layout_, uniform_layout_, uniform_layout_}});
        ASSERT_TRUE(pipeline_layout);
        pipeline_layout_ = *pipeline_layout;
        quad_vertices_ = make_buffer(bytes_of(kUnitQuad), BufferUsage::Vertex, "quad vertices");
        quad_indices_ = make_buffer(bytes_of(kQuadIndices), BufferUsage::Index, "quad indices");
        // Left at the defaults, which must not filter between texels: the test with the 2 × 2
        // texture expects its colours unmixed on 4 × 4 pixels.
        auto sampler = device_.create_sampler({.label = "nearest"});
        ASSERT_TRUE(sampler);
        sampler_ = *sampler;
    }

    // Builds the pipeline for the quad shader, with both stages in one module told apart by entry
    // point. Blending is always on, so a quad covers what lies beneath only if texture alpha times
    // uniform alpha is 1. Without a depth state the pipeline suits passes that have no depth
    // attachment.
    RenderPipeline quad_pipeline(TextureFormat format, std::optional<DepthStencilState> depth = std::nullopt,
                                 PrimitiveState primitive = {}) {
        auto m = module(kQuadShader, "quad");
        auto pipeline = device_.create_render_pipeline(
            {.label = "Render Pipeline",
             .layout = pipeline_layout_,
             .vertex = {.module = m, .entry_point = "vs_main", .buffers = {kVertexLayout}},
             .primitive = primitive,
             .depth_stencil = depth,
             .fragment = FragmentState{
                 .module = m,
                 .entry_point = "fs_main",
                 .targets = {ColorTargetState{.format = format, .blend = BlendState::alpha_blending()}}}});
        EXPECT_TRUE(pipeline) << pipeline.error().message();
        // After a failure the test goes on with an empty pipeline; the EXPECT above has already
        // recorded the error text.
        return pipeline ? *pipeline : RenderPipeline();
    }

    // Puts the bytes into a new buffer and returns a group that binds it. The bytes must cover the
    // shader's whole block: 80 for QuadUniforms, 64 for a projection. The local buffer handle ends
    // with this method, so callers count on the group to keep the buffer alive.
    BindGroup uniform_group(const std::string& label, std::span<const std::byte> bytes) {
        auto buffer = make_buffer(bytes, BufferUsage::Uniform | BufferUsage::CopyDst, "uniform_buffer_" + label);
        auto group = device_.create_bind_group(
            {.label = label, .layout = uniform_layout_, .entries = {{0, BufferBinding{.buffer = buffer}}}});
        EXPECT_TRUE(group) << group.error().message();
        return *group;
    }

    // Binds the texture at 0 and the fixture's sampler at 1, in keeping with texture_layout_. The
    // result fits group 0 only; the misuse test sets it at 1 and 2 to provoke an error.
    BindGroup texture_group(const Texture& texture) {
        auto group = device_.create_bind_group(
            {.label = "texture", .layout = texture_layout_, .entries = {{0, texture.create_view()}, {1, sampler_}}});
        EXPECT_TRUE(group) << group.error().message();
        return *group;
    }

    // A texture of one colour (RGBA bytes).
    Texture solid(Pixel rgba) {
        // One texel is enough: any coordinate inside the quad samples it, so the quad comes out in
        // a single colour.
        auto t = make_texture(TextureFormat::Rgba8Unorm, 1, 1);
        EXPECT_TRUE(queue_.write_texture({.texture = t}, std::as_bytes(std::span(rgba)), {}, {1, 1, 1}));
        return t;
    }

    // Sets the three groups and both buffers on every call, so a draw depends on nothing that an
    // earlier one left behind except the pipeline, which the caller must have set on the pass.
    void draw_quad(RenderPass& pass, const BindGroup& texture, const BindGroup& uniforms, const BindGroup& proj) {
        pass.set_bind_group(0, texture);
        pass.set_bind_group(1, uniforms);
        pass.set_bind_group(2, proj);
        pass.set_vertex_buffer(0, quad_vertices_);
        pass.set_index_buffer(quad_indices_, IndexFormat::Uint32);
        // Six indices, the two triangles of kQuadIndices.
        pass.draw_indexed(6);
    }

    BindGroupLayout texture_layout_;
    BindGroupLayout uniform_layout_;
    PipelineLayout pipeline_layout_;
    // Also drawn without the indices: the culling test takes the first three vertices as one
    // triangle.
    Buffer quad_vertices_;
    Buffer quad_indices_;
    Sampler sampler_;
};

struct ClearCase {
    TextureFormat format;
    Color clear;
    std::vector<std::uint8_t> expected;  // first texel as transferred
    // Largest difference allowed per byte; nonzero only for sRGB, where the conversion may round
    // either way.
    int tolerance;
};

// Nothing is drawn: the clear on loading the attachment has to reach the texture by itself.
// Comparing raw bytes checks channel order, encoding and row packing together.
TEST_F(RenderTest, ClearReadsBackExactlyInEveryFormat) {
    // The bytes of a float as they lie in memory, to compare with the transferred texel.
    auto f32 = [](float v) {
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &v, 4);
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    // Strings the channels of a texel together in the order they are transferred.
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // In the 8-bit formats 0.2 becomes 0.2 × 255 = 51 and 0.6 becomes 153. The half floats are
    // written low byte first: 1.0 is 0x3C00, so 0x00, 0x3C. Values such as -2.0 and 2.0 show that
    // float formats are not clamped to 0..1.
    const std::vector<ClearCase> cases{
        {TextureFormat::Bgra8Unorm, {1.0, 0.0, 0.2, 0.6}, {51, 0, 255, 153}, 0},
        {TextureFormat::Rgba8Unorm, {1.0, 0.0, 0.2, 0.6}, {255, 0, 51, 153}, 0},
        // Linear 0.2 is sRGB 0.4845; alpha stays linear.
        {TextureFormat::Rgba8UnormSrgb, {1.0, 0.0, 0.2, 0.6}, {255, 0, 124, 153}, 1},
        {TextureFormat::R8Unorm, {0.2, 0.0, 0.0, 0.0}, {51}, 0},
        {TextureFormat::R32Float, {0.25, 0.0, 0.0, 0.0}, f32(0.25F), 0},
        {TextureFormat::Rg32Float, {0.25, -2.0, 0.0, 0.0}, join({f32(0.25F), f32(-2.0F)}), 0},
        {TextureFormat::Rgba16Float, {1.0, 0.5, 0.0, 2.0}, {0x00, 0x3C, 0x00, 0x38, 0x00, 0x00, 0x00, 0x40}, 0},
        {TextureFormat::Rgba32Float, {1.0, 0.5, 0.0, -1.0}, join({f32(1.0F), f32(0.5F), f32(0.0F), f32(-1.0F)}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.format)));
        // With a width of 3, an R8 row has 3 bytes. Rows padded to GL's default alignment of 4
        // would give more than the 6 bytes checked below.
        auto target = make_texture(c.format, 3, 2);
        auto encoder = device_.create_command_encoder("clear");
        // The returned pass is not kept, so it ends with this statement and the encoder can be
        // submitted on the next line.
        encoder->begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = target.create_view(),
                                                                                    .ops = {.clear_value = c.clear}}}});
        submit(*encoder);
        auto pixels = read(target);
        auto texel = bytes_per_texel(c.format);
        ASSERT_EQ(pixels.size(), 6U * texel);
        // All six texels are compared with the one expected texel, so a clear that misses part of
        // the target fails.
        for (std::size_t texel_index = 0; texel_index < 6; ++texel_index) {
            for (std::size_t i = 0; i < texel; ++i) {
                auto got = static_cast<int>(pixels[texel_index * texel + i]);
                EXPECT_NEAR(got, c.expected[i], c.tolerance) << "texel " << texel_index << " byte " << i;
            }
        }
    }
}

// The same for depth, in a pass that has no colour attachment at all.
TEST_F(RenderTest, DepthClearReadsBack) {
    auto depth =
        make_texture(TextureFormat::Depth32Float, 2, 2, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
    auto encoder = device_.create_command_encoder();
    encoder->begin_render_pass(
        {.depth_stencil_attachment = RenderPassDepthStencilAttachment{
             .view = depth.create_view(), .depth_ops = Operations<float>{.clear_value = 0.75F}}});
    submit(*encoder);
    auto pixels = read(depth);
    float value = 0;
    // Byte 12 is the start of the fourth texel, the last of the 2 × 2, at 4 bytes each.
    std::memcpy(&value, pixels.data() + 12, 4);
    // 0.75 has an exact binary form, so no tolerance is needed.
    EXPECT_EQ(value, 0.75F);
}

// A 2 × 2 texture (red, green / white, transparent) drawn as a 4 × 4 quad at
// (2, 2) into an 8 × 8 blue bgra8unorm target with alpha 0.2 through the
// uniform block: every texel lands on its own 2 × 2 pixels, blended.
TEST_F(RenderTest, TexturedAlphaBlendedQuadReadsBackPixelByPixel) {
    auto target = make_texture(TextureFormat::Bgra8Unorm, 8, 8);
    auto source = make_texture(TextureFormat::Rgba8Unorm, 2, 2);
    // RGBA, top row first: red, green, then white, transparent. Four different texels make a
    // mirrored or turned quad show.
    std::vector<std::uint8_t> texels{255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0};
    ASSERT_TRUE(queue_.write_texture({.texture = source}, bytes_of(texels), {}, {2, 2, 1}));

    // Placed at 2 with size 4, the quad covers pixels 2 to 5 in both directions. Its alpha of 0.2
    // multiplies the alpha of the texel.
    QuadUniforms uniforms{place(2, 2, 4, 0.0F), 0.2F, {}};
    auto uniform = uniform_group("quad", std::as_bytes(std::span(&uniforms, 1)));
    auto proj_matrix = projection(8, 8);
    auto proj = uniform_group("projection", bytes_of(proj_matrix));
    auto pipeline = quad_pipeline(TextureFormat::Bgra8Unorm);

    auto encoder = device_.create_command_encoder("quad");
    {
        // The inner block ends the pass before submit(); with the pass still open the encoder
        // could not be finished.
        auto pass = encoder->begin_render_pass(
            {.color_attachments = {RenderPassColorAttachment{.view = target.create_view(),
                                                             .ops = {.clear_value = {0.0, 0.0, 1.0, 1.0}}}}});
        pass.set_pipeline(pipeline);
        draw_quad(pass, texture_group(source), uniform, proj);
    }
    submit(*encoder);
    auto pixels = read(target);

    // Bytes are B, G, R, A.
    const Pixel blue{255, 0, 0, 255};
    // Source weight 0.2, target weight 0.8: red gives 0.2 × 255 = 51 and the blue beneath keeps
    // 0.8 × 255 = 204. Alpha is 0.2 + 0.8 × 1 = 1, so the source's alpha is added whole and not
    // weighted by itself.
    const Pixel red_over_blue{204, 0, 51, 255};
    const Pixel green_over_blue{204, 51, 0, 255};
    // White adds 51 to every colour channel, so blue comes back to 204 + 51 = 255.
    const Pixel white_over_blue{255, 51, 51, 255};
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            Pixel expected = blue;
            // The upper bounds are exclusive. Within the quad the texels change at pixel 4, in x
            // as in y.
            if (x >= 2 && x < 6 && y >= 2 && y < 6) {
                bool left = x < 4;
                bool top = y < 4;
                // The fourth texel has alpha 0, so the bottom-right quarter shows the clear colour
                // as if nothing had been drawn.
                expected = top ? (left ? red_over_blue : green_over_blue) : (left ? white_over_blue : blue);
            }
            EXPECT_EQ(pixel_at(pixels, 8, x, y), expected) << "pixel " << x << ", " << y;
        }
    }
}

// Viewport and scissor, in pixels from the top-left corner: only the named
// rectangle is drawn.
TEST_F(RenderTest, ViewportAndScissorLimitTheDraw) {
    // An empty viewport or scissor means that the call is not made, which must leave the whole
    // target open to the draw.
    struct Case {
        const char* name;
        std::optional<std::array<float, 4>> viewport;
        std::optional<std::array<std::uint32_t, 4>> scissor;
        std::array<std::uint32_t, 4> drawn;  // x, y, width, height
    };
    // The quad fills clip space, so a viewport squeezes all of it into its rectangle, while a
    // scissor cuts it. In the last case the viewport keeps columns 0 to 3 and the scissor columns
    // 2 to 7 of row 0, which leaves columns 2 and 3. GL counts y from the bottom: without a
    // conversion, "bottom left" at y = 6 would land in the top rows.
    const std::vector<Case> cases{
        {"whole target", std::nullopt, std::nullopt, {0, 0, 8, 8}},
        {"viewport top right", std::array<float, 4>{4, 0, 4, 4}, std::nullopt, {4, 0, 4, 4}},
        {"viewport bottom left", std::array<float, 4>{0, 6, 2, 2}, std::nullopt, {0, 6, 2, 2}},
        {"scissor", std::nullopt, std::array<std::uint32_t, 4>{1, 5, 3, 2}, {1, 5, 3, 2}},
        {"scissor inside viewport",
         std::array<float, 4>{0, 0, 4, 8},
         std::array<std::uint32_t, 4>{2, 0, 6, 1},
         {2, 0, 2, 1}},
    };
    auto pipeline = quad_pipeline(TextureFormat::Bgra8Unorm);
    auto white = texture_group(solid({255, 255, 255, 255}));
    QuadUniforms uniforms{place(0, 0, 8, 0.0F), 1.0F, {}};
    auto uniform = uniform_group("full", std::as_bytes(std::span(&uniforms, 1)));
    auto proj_matrix = projection(8, 8);
    auto proj = uniform_group("projection", bytes_of(proj_matrix));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh target per case, so pixels of an earlier case cannot pass for drawn ones.
        auto target = make_texture(TextureFormat::Bgra8Unorm, 8, 8);
        auto encoder = device_.create_command_encoder();
        {
            auto pass =
                encoder->begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                                .view = target.create_view(), .ops = {.clear_value = {0, 0, 0, 1}}}}});
            pass.set_pipeline(pipeline);
            // The depth range 0 to 1 is the full one; only the rectangle varies here.
            if (c.viewport)
                pass.set_viewport((*c.viewport)[0], (*c.viewport)[1], (*c.viewport)[2], (*c.viewport)[3], 0, 1);
            if (c.scissor) pass.set_scissor_rect((*c.scissor)[0], (*c.scissor)[1], (*c.scissor)[2], (*c.scissor)[3]);
            draw_quad(pass, white, uniform, proj);
        }
        submit(*encoder);
        auto pixels = read(target);
        for (std::uint32_t y = 0; y < 8; ++y) {
            for (std::uint32_t x = 0; x < 8; ++x) {
                // The edges are half-open: {4, 0, 4, 4} covers columns 4 to 7.
                bool in =
                    x >= c.drawn[0] && x < c.drawn[0] + c.drawn[2] && y >= c.drawn[1] && y < c.drawn[1] + c.drawn[3];
                EXPECT_EQ(pixel_at(pixels, 8, x, y), (in ? Pixel{255, 255, 255, 255} : Pixel{0, 0, 0, 255}))
                    << "pixel " << x << ", " << y;
            }
        }
    }
}

// Depth 0..1 with "less": a nearer quad drawn later covers, a farther one
// does not, and the depth target holds the nearest depth.
TEST_F(RenderTest, DepthTestKeepsTheNearestQuad) {
    auto target = make_texture(TextureFormat::Bgra8Unorm, 8, 8);
    auto depth =
        make_texture(TextureFormat::Depth32Float, 8, 8, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
    // The default depth state has to test with "less" and write depth, as the results below
    // require.
    auto pipeline = quad_pipeline(TextureFormat::Bgra8Unorm, DepthStencilState{});
    auto proj_matrix = projection(8, 8);
    auto proj = uniform_group("projection", bytes_of(proj_matrix));
    // `middle` and `behind` cover the whole target and `front` only the top-left 4 × 4. Pixel (1,
    // 1) thus sees three quads and pixel (6, 6) two.
    QuadUniforms middle{place(0, 0, 8, 0.5F), 1.0F, {}};
    QuadUniforms behind{place(0, 0, 8, 0.75F), 1.0F, {}};
    QuadUniforms front{place(0, 0, 4, 0.25F), 1.0F, {}};
    auto red = texture_group(solid({255, 0, 0, 255}));
    auto green = texture_group(solid({0, 255, 0, 255}));
    auto blue = texture_group(solid({0, 0, 255, 255}));
    auto encoder = device_.create_command_encoder();
    {
        // Neither attachment names its operations. The default depth clear must lie farther away
        // than 0.5, or the first quad would not pass the test.
        auto pass = encoder->begin_render_pass(
            {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}},
             .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = depth.create_view()}});
        pass.set_pipeline(pipeline);
        // Drawn in the order middle, behind, front. Without a depth test green would cover red;
        // with the comparison reversed blue would be missing. The uniform groups are temporaries
        // gone before submit(), so the recording has to hold on to what it uses.
        draw_quad(pass, red, uniform_group("middle", std::as_bytes(std::span(&middle, 1))), proj);
        draw_quad(pass, green, uniform_group("behind", std::as_bytes(std::span(&behind, 1))), proj);
        draw_quad(pass, blue, uniform_group("front", std::as_bytes(std::span(&front, 1))), proj);
    }
    submit(*encoder);
    auto pixels = read(target);
    EXPECT_EQ(pixel_at(pixels, 8, 1, 1), (Pixel{255, 0, 0, 255}));  // blue, in front
    EXPECT_EQ(pixel_at(pixels, 8, 6, 6), (Pixel{0, 0, 255, 255}));  // red; green lay behind
    auto depths = read(depth);
    // Rows are packed without gaps, 8 depths of 4 bytes: (6, 6) is entry 6 × 8 + 6 = 54, at byte
    // 216.
    auto depth_at = [&](std::uint32_t x, std::uint32_t y) {
        float v = 0;
        std::memcpy(&v, depths.data() + (y * 8 + x) * 4, 4);
        return v;
    };
    // The depths drawn were exact binary fractions and the quads are flat, so they are compared
    // without tolerance. 0.5 at (6, 6) also shows that the rejected quad at 0.75 wrote nothing.
    EXPECT_EQ(depth_at(1, 1), 0.25F);
    EXPECT_EQ(depth_at(6, 6), 0.5F);
}

// Counter-clockwise in clip space is the front face, as the render code assumes.
TEST_F(RenderTest, CullingFollowsTheFrontFace) {
    struct Case {
        FrontFace front;
        CullMode cull;
        bool drawn;
    };
    // The triangle itself stays the same. Declared front-facing by Ccw, it survives Back and falls
    // to Front; under Cw the same winding makes it a back face, which Back removes.
    const std::vector<Case> cases{{FrontFace::Ccw, CullMode::None, true},
                                  {FrontFace::Ccw, CullMode::Back, true},
                                  {FrontFace::Ccw, CullMode::Front, false},
                                  {FrontFace::Cw, CullMode::Back, false}};
    // Vertices 0, 1, 2 of the quad: bottom-left, bottom-right, top-left,
    // counter-clockwise on screen (and in clip space, whose y points up).
    auto white = texture_group(solid({255, 255, 255, 255}));
    QuadUniforms uniforms{place(0, 0, 4, 0.0F), 1.0F, {}};
    auto uniform = uniform_group("quad", std::as_bytes(std::span(&uniforms, 1)));
    auto proj_matrix = projection(4, 4);
    auto proj = uniform_group("projection", bytes_of(proj_matrix));
    for (const auto& c : cases) {
        // Front face and cull mode are part of the pipeline, so a new one is needed per case.
        auto pipeline = quad_pipeline(TextureFormat::Bgra8Unorm, std::nullopt,
                                      PrimitiveState{.front_face = c.front, .cull_mode = c.cull});
        auto target = make_texture(TextureFormat::Bgra8Unorm, 4, 4);
        auto encoder = device_.create_command_encoder();
        {
            auto pass =
                encoder->begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                                .view = target.create_view(), .ops = {.clear_value = {0, 0, 0, 1}}}}});
            pass.set_pipeline(pipeline);
            // Bound by hand because draw_quad() would draw both triangles through the index
            // buffer.
            pass.set_bind_group(0, white);
            pass.set_bind_group(1, uniform);
            pass.set_bind_group(2, proj);
            pass.set_vertex_buffer(0, quad_vertices_);
            // Three vertices without indices cover only the half of the target below the diagonal
            // from bottom-left-hand triangle corner to top-right edge's opposite, that is, the
            // bottom-left half.
            pass.draw(3);
        }
        submit(*encoder);
        auto pixels = read(target);
        // (0, 3) is the bottom-left pixel, inside the triangle; the top-right half would be black
        // in any case. One channel is enough to tell white from the black clear.
        EXPECT_EQ(pixel_at(pixels, 4, 0, 3)[0], c.drawn ? 255 : 0)
            << "front " << static_cast<int>(c.front) << " cull " << static_cast<int>(c.cull);
    }
}

// The recording calls return no error of their own; a mistake is kept by the encoder and comes out
// as the result of finish(). The cases look for the reason in that message.
TEST_F(RenderTest, EncoderMisuseIsReportedByFinish) {
    auto pipeline = quad_pipeline(TextureFormat::Bgra8Unorm);
    auto depth_pipeline = quad_pipeline(TextureFormat::Bgra8Unorm, DepthStencilState{});
    // Differs from `target` in format only, so the format must be what the pipeline is refused
    // for.
    auto rgba_target = make_texture(TextureFormat::Rgba8Unorm, 4, 4);
    auto target = make_texture(TextureFormat::Bgra8Unorm, 4, 4);
    auto white = texture_group(solid({255, 255, 255, 255}));
    struct Case {
        const char* name;
        // Gets a fresh encoder per case. A pass opened inside is local to the function and has
        // ended by the time finish() is called.
        std::function<void(CommandEncoder&)> encode;
        const char* message_part;
    };
    const std::vector<Case> cases{
        {"draw without pipeline",
         [&](CommandEncoder& e) {
             auto pass =
                 e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
             pass.draw(3);
         },
         "a draw without a pipeline"},
        {"pipeline format differs from the attachment",
         [&](CommandEncoder& e) {
             auto pass = e.begin_render_pass(
                 {.color_attachments = {RenderPassColorAttachment{.view = rgba_target.create_view()}}});
             // No draw follows: setting the pipeline is enough to have it checked against the
             // attachments.
             pass.set_pipeline(pipeline);
         },
         "does not match the pass's colour attachment 0"},
        {"depth pipeline without depth attachment",
         [&](CommandEncoder& e) {
             auto pass =
                 e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
             pass.set_pipeline(depth_pipeline);
         },
         "has a depth state but the pass has no depth attachment"},
        {"missing bind group",
         [&](CommandEncoder& e) {
             auto pass =
                 e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
             pass.set_pipeline(pipeline);
             // Groups 1 and 2 are left out, and the message is expected to name the first gap.
             pass.set_bind_group(0, white);
             pass.set_vertex_buffer(0, quad_vertices_);
             pass.draw(3);
         },
         "no bind group is set at index 1"},
        {"bind group of another layout",
         [&](CommandEncoder& e) {
             auto pass =
                 e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
             pass.set_pipeline(pipeline);
             pass.set_bind_group(0, white);
             // `white` was made with the texture layout, which is right at index 0 and wrong here.
             // The message identifies the layout wanted by the label it got in SetUp().
             pass.set_bind_group(1, white);
             pass.set_bind_group(2, white);
             pass.set_vertex_buffer(0, quad_vertices_);
             pass.draw(3);
         },
         "does not match the pipeline's layout \"uniform_bind_group_layout\""},
        {"unfinished pass",
         [&](CommandEncoder& e) {
             auto pass =
                 e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
             // `pass` is a named object and still alive on this line, so the copy is recorded
             // while it is open.
             e.copy_texture_to_texture({.texture = target}, {.texture = target}, {1, 1, 1});
         },
         "a texture copy while a pass is open"},
    };
    for (const auto& c : cases) {
        auto encoder = device_.create_command_encoder("misuse");
        ASSERT_TRUE(encoder);
        c.encode(*encoder);
        auto finished = encoder->finish();
        ASSERT_FALSE(finished) << c.name;
        EXPECT_NE(finished.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << finished.error().message();
    }
}

// Two passes of one encoder read one uniform buffer rewritten between them:
// each reads its own value (commands and writes run in program order).
TEST_F(RenderTest, BufferWrittenBetweenPassesIsReadWithItsOwnValue) {
    auto pipeline = quad_pipeline(TextureFormat::Bgra8Unorm);
    auto white = texture_group(solid({255, 255, 255, 255}));
    QuadUniforms uniforms{place(0, 0, 2, 0.0F), 1.0F, {}};
    auto buffer =
        make_buffer(std::as_bytes(std::span(&uniforms, 1)), BufferUsage::Uniform | BufferUsage::CopyDst, "shared");
    // Both passes use this one group, so only the contents of the buffer can make their results
    // differ.
    auto group = device_.create_bind_group(
        {.label = "shared", .layout = uniform_layout_, .entries = {{0, BufferBinding{buffer}}}});
    ASSERT_TRUE(group);
    auto proj_matrix = projection(2, 2);
    auto proj = uniform_group("projection", bytes_of(proj_matrix));
    auto first = make_texture(TextureFormat::Bgra8Unorm, 2, 2);
    auto second = make_texture(TextureFormat::Bgra8Unorm, 2, 2);
    auto encoder = device_.create_command_encoder();
    // The pass belongs to the loop body and ends with each turn, so the next turn's write_buffer()
    // is recorded between passes and not within one.
    for (auto [target, alpha] : {std::pair{first, 1.0F}, std::pair{second, 0.2F}}) {
        uniforms.alpha = alpha;
        // Recorded in the encoder and not sent through the queue, so the write takes its place in
        // order with the passes.
        encoder->write_buffer(buffer, 0, std::as_bytes(std::span(&uniforms, 1)));
        auto pass =
            encoder->begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                            .view = target.create_view(), .ops = {.clear_value = {0, 0, 0, 1}}}}});
        pass.set_pipeline(pipeline);
        draw_quad(pass, white, *group, proj);
    }
    submit(*encoder);
    // White at alpha 1 stays 255; at alpha 0.2 over black it is 51. If both passes read the last
    // value, the first target would hold 51 as well.
    EXPECT_EQ(pixel_at(read(first), 2, 0, 0), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(pixel_at(read(second), 2, 0, 0), (Pixel{51, 51, 51, 255}));
}

}  // namespace
}  // namespace shared_lib::gpu::testing

namespace shared_lib::gpu::testing {
namespace {

// Override constants: the same module drawn by two pipelines with different
// values, converted to the types the shader declares.
TEST_F(RenderTest, PipelineConstantsReachTheShaderAsItsOwnTypes) {
    // Needs no vertex buffer: vertices 0, 1, 2 give the corners (0, 0), (2, 0), (0, 2), which
    // become (-1, -1), (3, -1), (-1, 3) in clip space, one triangle that covers the target. The
    // constants arrive as macros named QM_CONSTANT_ plus the key, and the shader casts them.
    auto m = module(R"(
#ifdef QM_VERTEX
void vs_main() {
    vec2 corner = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
#endif
#ifdef QM_FRAGMENT
const float red = float(QM_CONSTANT_red);
const int steps = int(QM_CONSTANT_steps);
layout(location = 0) out vec4 color;
void fs_main() { color = vec4(red, float(steps) / 4.0, 0.0, 1.0); }
#endif
)",
                    "constants");
    // Constants are keyed by the name without the prefix the shader uses.
    struct Case {
        PipelineConstants constants;
        Pixel expected;  // B, G, R, A
    };
    // One step of four is 0.25 × 255 = 63.75, stored as 64. The 3.7 of the second case becomes the
    // integer 3, and 0.75 × 255 = 191.25 gives 191; taken as a float it would have given 236.
    for (const auto& c : {Case{{{"red", 0.2}, {"steps", 1.0}}, {0, 64, 51, 255}},
                          Case{{{"red", 1.0}, {"steps", 3.7}}, {0, 191, 255, 255}}}) {
        // Gives no layout and no vertex buffers, as the shader reads neither resources nor
        // attributes.
        auto pipeline = device_.create_render_pipeline(
            {.label = "constants",
             .vertex = {.module = m, .entry_point = "vs_main"},
             .fragment = FragmentState{.module = m,
                                       .entry_point = "fs_main",
                                       .targets = {ColorTargetState{.format = TextureFormat::Bgra8Unorm}},
                                       .constants = c.constants}});
        ASSERT_TRUE(pipeline) << pipeline.error().message();
        auto target = make_texture(TextureFormat::Bgra8Unorm, 2, 2);
        auto encoder = device_.create_command_encoder("constants");
        {
            auto pass = encoder->begin_render_pass(
                {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
            pass.set_pipeline(*pipeline);
            pass.draw(3);
        }
        submit(*encoder);
        EXPECT_EQ(pixel_at(read(target), 2, 1, 1), c.expected);
    }
}

// The module is made before any constant is known, so a bad or absent value can only come to light
// when the pipeline is created.
TEST_F(RenderTest, MissingOrMalformedPipelineConstantsAreRefused) {
    auto m = module(R"(
#ifdef QM_VERTEX
void vs_main() { gl_Position = vec4(0.0); }
#endif
#ifdef QM_FRAGMENT
const float p = float(QM_CONSTANT_p);
layout(location = 0) out vec4 color;
void fs_main() { color = vec4(p); }
#endif
)",
                    "constants");
    struct Case {
        PipelineConstants constants;
        const char* message_part;
    };
    // With no value given the macro stays undefined, and the message must name it. "p q" contains
    // a space and cannot be a macro name, and NaN is not finite; these two share one message.
    for (const auto& c : {Case{{}, "QM_CONSTANT_p"}, Case{{{"p q", 1.0}}, "is not an identifier with a finite value"},
                          Case{{{"p", std::nan("")}}, "is not an identifier with a finite value"}}) {
        auto pipeline = device_.create_render_pipeline(
            {.label = "constants",
             .vertex = {.module = m, .entry_point = "vs_main"},
             .fragment = FragmentState{.module = m,
                                       .entry_point = "fs_main",
                                       .targets = {ColorTargetState{.format = TextureFormat::Bgra8Unorm}},
                                       .constants = c.constants}});
        // Checked before error() is read, since a pipeline that was created has no error to look
        // at.
        ASSERT_FALSE(pipeline);
        EXPECT_NE(pipeline.error().message().find(c.message_part), std::string::npos) << pipeline.error().message();
    }
}

}  // namespace
}  // namespace shared_lib::gpu::testing
