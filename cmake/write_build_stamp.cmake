string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S")
file(WRITE ${OUT}.tmp
  "// Generated at build time.\nextern \"C\" const char velk_build_id[] = \"${stamp}\";\n")
file(RENAME ${OUT}.tmp ${OUT})
