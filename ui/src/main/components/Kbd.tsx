import type { ComponentChildren } from 'preact';

/** A key chip showing a shortcut. */
export function Kbd({ children, small, testId }: { children: ComponentChildren; small?: boolean; testId?: string }) {
  return (
    <kbd class={small ? 'kbd kbd--small' : 'kbd'} data-testid={testId}>
      {children}
    </kbd>
  );
}
