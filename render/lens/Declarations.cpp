/*
 * Parses the text of shader declarations line by line into a Declarations value, and looks shaders
 * and parameters up by name. Each line is cut at '#' and split into whitespace tokens. Its first
 * token opens a shader, adds a float or bool parameter to the open one, or closes it.
 * DeclarationParser keeps the open shader and the line number, and each error throws at once with
 * the file name and that line.
 */
#include "render/lens/Declarations.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace render {
namespace {

// Everything from the first '#' on is a comment, wherever it stands; a line holding only a comment
// gives no tokens and is skipped.
std::vector<std::string> tokensOf(std::string_view line) {
    const size_t comment = line.find('#');
    if (comment != std::string_view::npos) {
        line = line.substr(0, comment);
    }
    std::vector<std::string> tokens;
    std::istringstream stream{std::string(line)};
    std::string token;
    while (stream >> token) {
        tokens.push_back(token);
    }
    return tokens;
}

// A name is letters, digits and underscores, not beginning with a digit: "fov_2" passes, while
// "2fov" and "fov-2" do not.
bool isName(const std::string& text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The float's bits as a 32-bit word, the form a default takes in the parameter block: 1.0f gives
// 0x3f800000.
std::uint32_t floatWord(float value) {
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// A linear search; names are unique within a shader, as the parser refuses a second declaration.
int ShaderDeclaration::find(std::string_view parameter) const {
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (parameters[i].name == parameter) {
            return int(i);
        }
    }
    return -1;
}

const ShaderDeclaration* Declarations::find(std::string_view shader) const {
    for (const ShaderDeclaration& declaration : shaders) {
        if (declaration.name == shader) {
            return &declaration;
        }
    }
    return nullptr;
}

namespace {

// The declarations line by line: a shader opens, takes its parameters, and ends.
class DeclarationParser {
  public:
    explicit DeclarationParser(const std::string& fileName) : fileName_(fileName) {}

    // Looping while start <= size visits the last line even without a closing newline: "a\nb"
    // gives the lines "a" and "b", and "a\n" gives "a" and then an empty line that counts toward
    // line numbers but adds nothing.
    Declarations parse(std::string_view text) {
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find('\n', start), text.size());
            const std::string_view line = text.substr(start, end - start);
            start = end + 1;
            ++lineNumber_;
            if (line.find('\0') != std::string_view::npos) {
                fail("unexpected NUL byte");
            }
            const std::vector<std::string> tokens = tokensOf(line);
            if (tokens.empty()) {
                continue;
            }
            const std::string& keyword = tokens[0];
            if (keyword == "shader") {
                openShader(tokens);
            } else if (keyword == "end") {
                closeShader(tokens);
            } else if (keyword == "float" || keyword == "bool") {
                addParameter(tokens);
            } else {
                fail("unknown keyword \"" + keyword + "\"");
            }
        }
        // A shader still open at the end is reported at the line that opened it.
        if (open_ != nullptr) {
            lineNumber_ = open_->line;
            fail("shader \"" + open_->name + "\" is not closed with \"end\"");
        }
        return std::move(result_);
    }

  private:
    [[noreturn]] void fail(const std::string& message) const {
        throw RenderError(fileName_ + ":" + std::to_string(lineNumber_) + ": " + message);
    }

    // Checks come in this order: a shader still open, the form "shader NAME version N", the name,
    // a duplicate, and the version, which strtol reads in base 10 and which must be a whole token
    // from 0 to the largest int.
    void openShader(const std::vector<std::string>& tokens) {
        if (open_ != nullptr) {
            fail("shader \"" + open_->name + "\" is not closed with \"end\"");
        }
        if (tokens.size() != 4 || tokens[2] != "version") {
            fail("expected \"shader NAME version N\"");
        }
        if (!isName(tokens[1])) {
            fail("\"" + tokens[1] + "\" is not a shader name");
        }
        if (result_.find(tokens[1]) != nullptr) {
            fail("shader \"" + tokens[1] + "\" is declared twice");
        }
        char* rest = nullptr;
        errno = 0;
        const long version = std::strtol(tokens[3].c_str(), &rest, 10);
        if (*rest != '\0' || errno != 0 || version < 0 || version > 0x7fffffff) {
            fail("\"" + tokens[3] + "\" is not a version number");
        }
        // push_back only happens while no shader is open, so open_ never points into a vector that
        // has grown since.
        result_.shaders.push_back({tokens[1], int(version), lineNumber_, {}});
        open_ = &result_.shaders.back();
    }

    void closeShader(const std::vector<std::string>& tokens) {
        if (open_ == nullptr) {
            fail("\"end\" without a shader");
        }
        if (tokens.size() != 1) {
            fail("unexpected text after \"end\"");
        }
        open_ = nullptr;
    }

    // A parameter needs an open shader, exactly a keyword, a name and a default, and a name new to
    // that shader.
    void addParameter(const std::vector<std::string>& tokens) {
        const std::string& keyword = tokens[0];
        if (open_ == nullptr) {
            fail("parameter outside a shader");
        }
        if (tokens.size() != 3) {
            fail("expected \"" + keyword + " NAME DEFAULT\"");
        }
        if (!isName(tokens[1])) {
            fail("\"" + tokens[1] + "\" is not a parameter name");
        }
        if (open_->find(tokens[1]) >= 0) {
            fail("parameter \"" + tokens[1] + "\" is declared twice");
        }
        ParameterDeclaration parameter{tokens[1], ParameterType::Float, 0};
        // A float default must parse fully and be finite; a bool's is on or off, stored as 1 or 0.
        if (keyword == "float") {
            char* rest = nullptr;
            const float value = std::strtof(tokens[2].c_str(), &rest);
            if (*rest != '\0' || !std::isfinite(value)) {
                fail("\"" + tokens[2] + "\" is not a number");
            }
            parameter.defaultWord = floatWord(value);
        } else {
            parameter.type = ParameterType::Bool;
            if (tokens[2] == "on") {
                parameter.defaultWord = 1;
            } else if (tokens[2] == "off") {
                parameter.defaultWord = 0;
            } else {
                fail("a bool's default is on or off, not \"" + tokens[2] + "\"");
            }
        }
        // The count is checked before the push, so a shader's 257th parameter fails.
        if (open_->parameters.size() >= 256) {
            fail("too many parameters");
        }
        open_->parameters.push_back(parameter);
    }

    const std::string& fileName_;
    Declarations result_;
    ShaderDeclaration* open_ = nullptr;
    int lineNumber_ = 0;
};

}  // namespace

// Each call parses with a fresh parser, so line numbers start at 1.
Declarations parseDeclarations(std::string_view text, const std::string& fileName) {
    return DeclarationParser(fileName).parse(text);
}

}  // namespace render
