/*
 * Turns GLSL files into compiled OpenGL shader objects. Both create functions store the file name
 * and run buildShader, which has loadAndPreprocessShaderCode assemble the source in mCode and then
 * passes that text to OpenGL. Include texts are shared by all shaders through sIncludeFiles, so an
 * include already in the map is not read again. buildShader makes OpenGL calls, so it needs a
 * current context.
 */
#include "tesk/gl_rasterizer_private/gl_shader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "qo/log.h"
#include "qo/strutil.h"
#include "tesk/filesystem.h"
#include "tesk/gl_rasterizer_private/gl_check.h"

namespace tesk::ras {

std::unordered_map<std::string, std::string> GlShaderBuilder::sIncludeFiles = [] {
    std::unordered_map<std::string, std::string> m;
    m.max_load_factor(1.0f);
    return m;
}();

namespace {

// Reads a whole file of at most limit bytes; false when missing, too large or unreadable.
enum class ReadResult { Ok, Missing, TooLarge, Failed };

// An empty file is Ok with an empty string; the limit is checked before memory is taken for the
// contents.
ReadResult readShaderFile(qo::RefNoCount<Filesystem> fs, const std::string& name, long long limit, std::string& out) {
    std::unique_ptr<File> file(fs->open(qo::stringprintf("/shaders/%s", name.c_str()), nullptr));
    if (!file) return ReadResult::Missing;
    const long long size = file->size();
    if (size < 0) return ReadResult::Failed;
    if (size > limit) return ReadResult::TooLarge;
    out.assign(size_t(size), '\0');
    long long done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from where the last one
    // ended. Zero or a negative count before the full size is a failure, so a partly filled string
    // is never reported as Ok.
    while (done < size) {
        const long long n = file->read(&out[size_t(done)], size - done);
        if (n <= 0) return ReadResult::Failed;
        done += n;
    }
    return ReadResult::Ok;
}

} // namespace

// Works in two passes: the first finds the directives and loads their texts, the second joins the
// pieces. mCode is replaced only after the first pass succeeds, so a failure leaves the previous
// code in place. The search is purely textual, so a directive inside a GLSL comment is expanded
// too.
bool GlShaderBuilder::loadAndPreprocessShaderCode(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    std::string source;
    switch (readShaderFile(fs, fileName, kMaxShaderBytes, source)) {
    case ReadResult::Ok: break;
    case ReadResult::TooLarge: QO_LOG_INFO << "Shader file too large."; return false;
    default: return false;
    }
    struct Directive {
        const std::string* text;
        size_t begin, closingQuote;
    };
    std::vector<Directive> directives;
    size_t total = source.size();
    static const std::string kInclude = "#include";
    for (size_t pos = source.find(kInclude); pos != std::string::npos; pos = source.find(kInclude, pos)) {
        const size_t open = source.find('"', pos);
        if (open == std::string::npos) return false;
        const size_t close = source.find('"', open + 1);
        if (close == std::string::npos) return false;
        const std::string name = source.substr(open + 1, close - open - 1);
        auto it = sIncludeFiles.find(name);
        if (it == sIncludeFiles.end()) {
            std::string text;
            if (readShaderFile(fs, name, kMaxIncludeBytes, text) != ReadResult::Ok) return false;
            it = sIncludeFiles.emplace(name, std::move(text)).first;
        }
        // The pointer stays valid when later includes are added, because a rehash of an
        // unordered_map does not move its elements.
        directives.push_back({&it->second, pos, close});
        total += it->second.size();
        pos = close + 1;
    }
    mCode.clear();
    mCode.reserve(total);
    size_t from = 0;
    for (const Directive& d : directives) {
        // With a directive #include "a" at offset 10, the closing quote is at 21: bytes 0 to 9 are
        // copied, then the include text, and copying resumes at 22.
        mCode.append(source, from, d.begin - from);
        mCode.append(*d.text);
        from = d.closingQuote + 1;
    }
    mCode.append(source, from, std::string::npos);
    return true;
}

bool GlShaderBuilder::buildShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    if (!loadAndPreprocessShaderCode(fs, fileName)) {
        if (getShaderType() == GL_VERTEX_SHADER) QO_LOG_INFO << "Failed to load vertex shader file: " << fileName;
        return false;
    }
    mShader = glCreateShader(getShaderType());
    const GLchar* text = mCode.data();
    const GLint length = GLint(mCode.size());
    glShaderSource(mShader, 1, &text, &length);
    glCompileShader(mShader);
    GLint status = 0;
    glGetShaderiv(mShader, GL_COMPILE_STATUS, &status);
    gl::check("shader compile (glCreateShader, glShaderSource, glCompileShader)");
    if (status) return true;
    GLint logLength = 0;
    glGetShaderiv(mShader, GL_INFO_LOG_LENGTH, &logLength);
    if (logLength == 0) {
        QO_LOG_ERROR << "Error compiling shader " << getNameInt() << ":\n???" << mCode;
    } else {
        std::string log(size_t(logLength), '\0');
        glGetShaderInfoLog(mShader, logLength, nullptr, log.data());
        // The length OpenGL reports counts the terminating zero, which is cut off here.
        log.resize(std::strlen(log.c_str()));
        QO_LOG_ERROR << "Error compiling shader " << getNameInt() << ":\n" << mCode << log;
    }
    gl::check("glGetShaderInfoLog");
    return false;
}

// Fills the gap with the last entry, so the order of programs is not kept. An unknown program is
// ignored.
void GlShaderBuilder::removeProgram(qo::RefNoCount<GlHalShaderProgram> program) {
    auto it = std::find(mPrograms.begin(), mPrograms.end(), program.get());
    if (it == mPrograms.end()) return;
    *it = mPrograms.back();
    mPrograms.pop_back();
}

bool GlHalVertexShader::create(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    name = fileName;
    return buildShader(fs, fileName);
}

bool GlHalPixelShader::create(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    name = fileName;
    return buildShader(fs, fileName);
}

} // namespace tesk::ras
