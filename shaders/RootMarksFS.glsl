// Root marks: only the depth counts; the pre pass draws over the colour of every marked texel.
#version 410 core
out vec4 fragColor;

void main()
{
    fragColor = vec4(0.0);
}
