# Turns the client's --help text into a manual page (roff), so that the page says what the
# program says. Headings ("USAGE:") become sections; option lines ("  --key <auth-key>  text",
# the text after two or more spaces) tagged paragraphs with their continuation lines; the
# examples stay as printed. The program's build name is replaced by the installed command's name.
#   awk -v command=velthorin-tunnel -v version=2.1.2 -f help-to-man.awk help.txt
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  gsub(/\.\/VelthorinTunnel|VelthorinTunnel/, command, s)
  if (s ~ /^[.']/) s = "\\&" s
  return s
}
function end_block() {
  if (block) print ".fi"
  block = 0
}
NR == 1 {
  title = $0
  printf ".TH %s 1 \"\" \"%s %s\" \"User Commands\"\n", toupper(command), command, version
  print ".SH NAME"
  printf "%s \\- %s\n", command, esc(title)
  next
}
/^[A-Z][A-Z ]*:$/ {
  end_block()
  section = substr($0, 1, length($0) - 1)
  print ".SH " (section == "USAGE" ? "SYNOPSIS" : section)
  next
}
/^$/ { end_block(); entry = 0; if (section != "") print ".PP"; next }
/^  -/ {
  end_block()
  line = $0
  sub(/^  /, "", line)
  split_at = match(line, /  +/)
  print ".TP"
  entry = 1
  if (split_at) {
    print "\\fB" esc(substr(line, 1, split_at - 1)) "\\fR"
    rest = substr(line, split_at)
    sub(/^ +/, "", rest)
    print esc(rest)
  } else {
    print "\\fB" esc(line) "\\fR"
  }
  next
}
/^                                  / {
  line = $0
  sub(/^ +/, "", line)
  print ".br"
  print esc(line)
  next
}
section == "EXAMPLES" && /^  / {
  if (!block) { print ".nf"; block = 1 }
  line = $0
  sub(/^  /, "", line)
  print esc(line)
  next
}
/^    / {
  if (!block) { print ".nf"; block = 1 }
  line = $0
  sub(/^  /, "", line)
  print esc(line)
  next
}
{
  end_block()
  # Text after an option entry is a paragraph of its own, not part of the entry.
  if (entry) print ".PP"
  entry = 0
  line = $0
  sub(/^ +/, "", line)
  print esc(line)
}
END { end_block() }
