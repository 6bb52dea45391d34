/*
 * Compares a requested GL setting with the cached one and calls GL only when they differ, storing
 * the new value at the same time. Calls go to whichever context is current on the thread, so the
 * context this cache describes must be current first. Start values either match a fresh context or
 * lie outside the valid settings, so that the first real request gets through. GL reuses deleted
 * names, so a stale cached name could make a new object's bind look redundant; the forget methods
 * clear such entries.
 */
#pragma once

// The GL state of one context as last set through the layer, so that
// redundant calls are skipped. Only valid while nothing outside the layer
// changes state in the context (GL users that share objects do so through
// contexts of their own).

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>

namespace shared_lib::gpu::detail {

class GlState {
public:
    // Equals kMaxGroups times kBindingsPerGroup (4 * 8), so the highest point gl_binding gives,
    // group 3 binding 7 = 31, still has a slot.
    static constexpr std::size_t kUnits = 32;

    void use_program(GLuint program) {
        if (program_ != program) glUseProgram(program_ = program);
    }
    void bind_vertex_array(GLuint vao) {
        if (vao_ != vao) glBindVertexArray(vao_ = vao);
    }
    void bind_draw_framebuffer(GLuint fbo) {
        if (draw_fbo_ != fbo) glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo_ = fbo);
    }
    void enable(GLenum cap, bool on) {
        // A slot starts at -1, which equals neither 0 nor 1, so the first request is sent
        // whichever way it goes.
        auto& slot = cap_slot(cap);
        if (slot != static_cast<int>(on)) {
            slot = on;
            on ? glEnable(cap) : glDisable(cap);
        }
    }
    // A change in one of the six values resends both the factors and the equations. This does not
    // turn blending on; that goes through enable(GL_BLEND, ...).
    void blend(GLenum src_rgb, GLenum dst_rgb, GLenum src_a, GLenum dst_a, GLenum op_rgb, GLenum op_a) {
        auto next = std::make_tuple(src_rgb, dst_rgb, src_a, dst_a, op_rgb, op_a);
        if (blend_ != next) {
            blend_ = next;
            glBlendFuncSeparate(src_rgb, dst_rgb, src_a, dst_a);
            glBlendEquationSeparate(op_rgb, op_a);
        }
    }
    void color_mask(std::uint32_t mask) {
        if (color_mask_ != mask) {
            color_mask_ = mask;
            // Bits 0 to 3 are red, green, blue and alpha: mask 0b0101 writes red and blue only.
            glColorMask(mask & 1, (mask >> 1) & 1, (mask >> 2) & 1, (mask >> 3) & 1);
        }
    }
    void depth_mask(bool on) {
        if (depth_mask_ != static_cast<int>(on)) glDepthMask((depth_mask_ = on) ? GL_TRUE : GL_FALSE);
    }
    void depth_func(GLenum func) {
        if (depth_func_ != func) glDepthFunc(depth_func_ = func);
    }
    void cull(GLenum face) {
        if (cull_face_ != face) glCullFace(cull_face_ = face);
    }
    void front_face(GLenum mode) {
        if (front_face_ != mode) glFrontFace(front_face_ = mode);
    }
    void polygon_mode(GLenum mode) {
        if (polygon_mode_ != mode) glPolygonMode(GL_FRONT_AND_BACK, polygon_mode_ = mode);
    }
    void polygon_offset(float slope, float constant) {
        auto next = std::make_pair(slope, constant);
        if (polygon_offset_ != next) {
            polygon_offset_ = next;
            glPolygonOffset(slope, constant);
        }
    }
    void viewport(float x, float y, float w, float h) {
        std::array<float, 4> next{x, y, w, h};
        if (viewport_ != next) {
            viewport_ = next;
            // The indexed float call keeps fractional origins and sizes, which the integer
            // glViewport would lose. Only viewport 0 is set.
            glViewportIndexedf(0, x, y, w, h);
        }
    }
    void depth_range(float n, float f) {
        auto next = std::make_pair(n, f);
        if (depth_range_ != next) {
            depth_range_ = next;
            glDepthRangef(n, f);
        }
    }
    void scissor(GLint x, GLint y, GLsizei w, GLsizei h) {
        std::array<GLint, 4> next{x, y, w, h};
        if (scissor_ != next) {
            scissor_ = next;
            glScissor(x, y, w, h);
        }
    }
    void bind_texture_unit(GLuint unit, GLuint texture) {
        // Units past the cached range go straight to GL, without a lookup, so the array is not
        // indexed out of bounds.
        if (unit >= kUnits) return glBindTextureUnit(unit, texture);
        if (textures_[unit] != texture) glBindTextureUnit(unit, textures_[unit] = texture);
    }
    void bind_sampler(GLuint unit, GLuint sampler) {
        if (unit >= kUnits) return glBindSampler(unit, sampler);
        if (samplers_[unit] != sampler) glBindSampler(unit, samplers_[unit] = sampler);
    }
    void bind_buffer_range(GLenum target, GLuint index, GLuint buffer, GLintptr offset, GLsizeiptr size) {
        // Every target other than GL_UNIFORM_BUFFER shares the storage slots, so pass only
        // GL_UNIFORM_BUFFER or GL_SHADER_STORAGE_BUFFER.
        auto& slots = target == GL_UNIFORM_BUFFER ? uniform_ranges_ : storage_ranges_;
        // Offset and size count as well: the same buffer at another offset is bound again.
        auto next = std::make_tuple(buffer, offset, size);
        if (index >= kUnits) return glBindBufferRange(target, index, buffer, offset, size);
        if (slots[index] != next) {
            slots[index] = next;
            glBindBufferRange(target, index, buffer, offset, size);
        }
    }
    // No bind to framebuffer 0 equals this value, so even a return to the default framebuffer is
    // sent again.
    void forget_framebuffer() { draw_fbo_ = ~GLuint{0}; }
    // A buffer was deleted or rebound behind the cache's back.
    void forget_buffers() {
        uniform_ranges_.fill({});
        storage_ranges_.fill({});
    }
    void forget_textures() {
        textures_.fill(0);
        samplers_.fill(0);
    }

private:
    int& cap_slot(GLenum cap) {
        switch (cap) {
            case GL_BLEND: return caps_[0];
            case GL_DEPTH_TEST: return caps_[1];
            case GL_CULL_FACE: return caps_[2];
            case GL_SCISSOR_TEST: return caps_[3];
            case GL_POLYGON_OFFSET_FILL: return caps_[4];
            case GL_DEPTH_CLAMP: return caps_[5];
            default: return caps_[6];
        }
    }

    GLuint program_ = 0;
    GLuint vao_ = 0;
    GLuint draw_fbo_ = 0;
    std::array<int, 7> caps_{-1, -1, -1, -1, -1, -1, -1};
    // Empty until the first call, so that call differs from the cache whatever its values.
    std::optional<std::tuple<GLenum, GLenum, GLenum, GLenum, GLenum, GLenum>> blend_;
    std::uint32_t color_mask_ = 0xFFFFFFFF;
    int depth_mask_ = -1;
    // 0 is not a valid enum for this or the next three settings, so their first call reaches GL.
    GLenum depth_func_ = 0;
    GLenum cull_face_ = 0;
    GLenum front_face_ = 0;
    GLenum polygon_mode_ = 0;
    std::optional<std::pair<float, float>> polygon_offset_;
    std::optional<std::array<float, 4>> viewport_;
    std::optional<std::pair<float, float>> depth_range_;
    std::optional<std::array<GLint, 4>> scissor_;
    std::array<GLuint, kUnits> textures_{};
    std::array<GLuint, kUnits> samplers_{};
    std::array<std::tuple<GLuint, GLintptr, GLsizeiptr>, kUnits> uniform_ranges_{};
    std::array<std::tuple<GLuint, GLintptr, GLsizeiptr>, kUnits> storage_ranges_{};
};

}  // namespace shared_lib::gpu::detail
