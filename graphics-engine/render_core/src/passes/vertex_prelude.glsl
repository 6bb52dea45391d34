// The vertex attributes of `Vertex` and the projection at group 2, shared by
// every shader of the render core.
layout(BINDING(2, 0), std140) uniform Projection { mat4 matrix; } projection;
#ifdef QM_VERTEX
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coords;
layout(location = 2) in vec3 color;
#endif
