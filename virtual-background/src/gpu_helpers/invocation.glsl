uvec3 GlobalID;
uvec3 LocalID;
uint localIndex;
uvec3 workgpID;
uvec3 numWorkgps;
uint global2DIndex(uvec3 outputDim) { return GlobalID.x * (outputDim.y * outputDim.z) + GlobalID.y; }
