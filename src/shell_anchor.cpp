// Keeps the shell library non-empty on every build; the shell's own sources live in src/shell/.
namespace tolvi::shell::detail {
void anchor() {}
}  // namespace tolvi::shell::detail
