import type { ComponentChildren } from 'preact';

interface Props {
  title: string;
  subtitle?: ComponentChildren;
  /** 56 rem for lists, 48 rem for forms. */
  width: 'wide' | 'narrow';
  /** Space between the blocks of the column: 28 px, or 20 px for list views. */
  spacing?: 'loose' | 'tight';
  testId: string;
  /** Placed at the right of the header (the history view's "Clear all"). */
  headerAction?: ComponentChildren;
  children: ComponentChildren;
}

export function ViewFrame({ title, subtitle, width, spacing = 'loose', testId, headerAction, children }: Props) {
  return (
    <div class="view fade-in" data-testid={testId}>
      <div class={`view__column view__column--${width} view__column--${spacing}`}>
        <header class="view__header">
          <div>
            <h1 class="view__title">{title}</h1>
            {subtitle !== undefined && <p class="view__subtitle">{subtitle}</p>}
          </div>
          {headerAction}
        </header>
        {children}
      </div>
    </div>
  );
}
