// Anchors the precompiled-header targets; compiles to nothing.
