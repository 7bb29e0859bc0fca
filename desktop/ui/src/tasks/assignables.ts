import { useEffect, useState } from 'react';
import apiClient from '../api/client';
import { employeeIdOf, useAuthStore } from '../stores/auth';
import { useTaskTimerStore } from '../stores/taskTimer';
import { taskRefusalText } from './refusal';

// The people a task can be assigned to: a project's members and shares, or the active employees.

export interface AssignablePerson {
  id: string;
  first_name: string;
  last_name: string;
  suffix: string | null;
  type: 'employee' | 'external_share';
}

export function personName(p: Pick<AssignablePerson, 'first_name' | 'last_name'>): string {
  return `${p.first_name} ${p.last_name}`.trim();
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const orNull = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

export function useAssignables(projectId: string | null | undefined) {
  const employees = useTaskTimerStore((s) => s.employees);
  // The answer for one project; `loading` holds until the answer for the current project arrives.
  const [answer, setAnswer] = useState<{ project: string; list: AssignablePerson[]; error: string | null } | null>(null);
  const scoped = !!projectId;

  useEffect(() => {
    if (!projectId) return;
    let current = true;
    apiClient
      .get(`/projects/${encodeURIComponent(projectId)}/assignables`)
      .then((reply) => {
        if (!current) return;
        const rows = (reply.data as { data?: unknown } | null)?.data;
        const list: AssignablePerson[] = (Array.isArray(rows) ? rows : []).map((r: Record<string, unknown>) => ({
          id: String(r.id),
          first_name: text(r.first_name),
          last_name: text(r.last_name),
          suffix: orNull(r.label_suffix),
          type: r.type === 'external_share' ? 'external_share' : 'employee',
        }));
        setAnswer({ project: projectId, list, error: null });
      })
      .catch((err) => {
        if (current) setAnswer({ project: projectId, list: [], error: taskRefusalText(err, 'Could not load this project’s people.') });
      });
    return () => {
      current = false;
    };
  }, [projectId]);

  if (!scoped) {
    const list: AssignablePerson[] = employees.map((e) => ({
      id: String(e.id),
      first_name: text(e.first_name),
      last_name: text(e.last_name),
      suffix: orNull(e.employee_code),
      type: 'employee',
    }));
    return { list, loading: false, error: null, scoped };
  }
  const mine = answer?.project === projectId ? answer : null;
  return { list: mine?.list ?? [], loading: mine === null, error: mine?.error ?? null, scoped };
}

/** The signed-in employee: id and the first name shown after "Me". */
export function useSelf(): { id: string | null; firstName: string } {
  const user = useAuthStore((s) => s.user) as Record<string, unknown> | null;
  const employee = (user?.employee ?? null) as Record<string, unknown> | null;
  const id = employeeIdOf(user);
  const first = text(employee?.first_name) || text(user?.email).split('@')[0] || '';
  return { id, firstName: first };
}
