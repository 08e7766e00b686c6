// The record of a run ("skpush-run.json") read back as a monitor would: by a JSON parser of
// its own, Python's json module, which also refuses a document that is not valid JSON.
#pragma once

#include "servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skpush::test {

// The values of Python expressions over the document `d`: a string as it is, anything else
// as JSON. A document that does not parse fails the test and gives no values.
inline std::vector<std::string> recordValues(const std::string& path, const std::vector<std::string>& expressions)
{
    const char* const kScript = "import json, sys\n"
                                "with open(sys.argv[1], encoding='utf-8') as f:\n"
                                "    d = json.load(f)\n"
                                "for e in sys.argv[2:]:\n"
                                "    v = eval(e)\n"
                                "    print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))\n";
    std::vector<std::string> args{detail::kPython, "-c", kScript, path};
    args.insert(args.end(), expressions.begin(), expressions.end());
    const auto [code, text] = detail::runProgram(args);
    if (code != 0) {
        ADD_FAILURE() << path << " is not a record that parses:\n" << text;
        return std::vector<std::string>(expressions.size());
    }
    std::vector<std::string> values;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        values.push_back(text.substr(start, nl - start));
    values.resize(expressions.size());
    return values;
}

inline std::string recordValue(const std::string& path, const std::string& expression)
{
    return recordValues(path, {expression}).front();
}

// Expressions for the usual questions.
inline const char* const kItems = "' '.join(i['agenda'] + ':' + i['keyword'] + '=' + i['outcome'] for i in d['items'])";
inline const char* const kLeft = "' '.join(i['agenda'] + ':' + i['keyword'] for i in d['left'])";

} // namespace skpush::test
