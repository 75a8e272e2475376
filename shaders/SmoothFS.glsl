// Temporal smoothing of the mask field, per channel: small frame-to-frame changes are
// low-passed by amin, changes of 0.35 or more are taken at once.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D curTex;
uniform sampler2D prevTex;
uniform float amin;
uniform float warm;

void main()
{
    vec4 c = texture(curTex, uv);
    vec4 p = texture(prevTex, uv);
    vec4 a = clamp(amin + smoothstep(0.06, 0.35, abs(c - p)), 0.0, 1.0);
    // A fresh history holds nothing meaningful: use the new field as it is.
    fragColor = warm > 0.5 ? mix(p, c, a) : c;
}
