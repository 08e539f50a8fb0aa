#!/usr/bin/env python3
"""Turns docs/openapi.yaml into a C++ source holding it as JSON, so that the
service answers GET /v1/openapi.json from the one document the repository
keeps. Usage: openapi_json.py IN.yaml OUT.cpp"""
import json
import sys

import yaml

with open(sys.argv[1], encoding="utf-8") as f:
    document = yaml.safe_load(f)
text = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
delimiter = "kxjson"
assert ")" + delimiter + '"' not in text
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write("// Generated from docs/openapi.yaml when building; edit that file.\n")
    out.write('#include "service/openapi.h"\n\n')
    out.write("namespace kestrix::service {\n\n")
    out.write("std::string_view openapi_json() {\n")
    out.write("  static constexpr char kDocument[] = R\"" + delimiter + "(" + text + ")" + delimiter + "\";\n")
    out.write("  return {kDocument, sizeof kDocument - 1};\n}\n\n}  // namespace kestrix::service\n")
