# The headers write their contracts as plain // comments: before a name, or
# after it on its line. Doxygen reads them as /// and ///<. A comment before a
# run of member or function declarations (up to a blank line, the next
# comment or the end of the scope) speaks of each of them: one member group.
# A comment before a class, struct, enum or namespace documents it alone.
function count(text, brace,   n) { n = gsub(brace, "", text); return n }
function endGroup() { if (inGroup) print "///@}"; inGroup = 0 }
function flushComment(grouped,   i) {
  if (grouped) { print "///@{"; inGroup = 1; depth = 0 }
  for (i = 1; i <= pending; i++) print held[i]
  pending = 0
}
{
  line = $0
  code = line
  sub(/\/\/.*/, "", code)   # braces in comments do not count
  if (line ~ /^[ \t]*\/\/($|[^\/])/) {
    sub(/\/\//, "///", line)
    if (line ~ /&[A-Za-z0-9#]+;/) gsub(/&/, "\\\\&", line)   # not an HTML entity
    if (inGroup && depth == 0 && pending == 0) endGroup()
    held[++pending] = line
    next
  }
  scope = (code ~ /^[ \t]*(template[ \t]*<.*>[ \t]*)?(class|struct|union|enum|namespace|extern)[ \t]/)
  if (inGroup && depth == 0 && (line ~ /^[ \t]*$/ || line ~ /^[ \t]*(public|protected|private):/ ||
                                line ~ /^[ \t]*#/ || scope))
    endGroup()
  # A destructor or a deleted function is no member the comment speaks of.
  if (inGroup && depth == 0 && (code ~ /~[A-Za-z_][A-Za-z_0-9]*[ \t]*\(/ || code ~ /=[ \t]*delete[ \t]*;/))
    endGroup()
  if (inGroup && code ~ /^[ \t]*\}/ && depth - count(code, "}") + count(code, "{") < 0) endGroup()
  if (pending) flushComment(!inGroup && !scope && line !~ /^[ \t]*($|#|template|(public|protected|private):)/)
  if (match(line, /[;,{}][ \t]*\/\/[^\/<]/)) {
    rest = substr(line, RSTART + 1)
    sub(/^[ \t]*\/\//, " ///<", rest)
    line = substr(line, 1, RSTART) rest
  }
  if (inGroup) depth += count(code, "{") - count(code, "}")
  print line
}
END { if (pending) flushComment(0); endGroup() }
