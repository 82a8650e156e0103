/** The product mark: the gradient tile with one level bar. The application icon is drawn after it. */
export function Logo() {
  return (
    <span class="logo" aria-hidden="true">
      <span class="logo__bar" />
    </span>
  );
}
