/// @file
/// Intrusive doubly-linked lists of live objects: each object links itself
/// through its own `next` and `prev` fields, and the list is a pointer to the
/// first (null when empty). The helpers take no lock: the caller holds the
/// list's lock, whatever it is, around each call and around every walk.
/// Header-only C++.
#pragma once

/// Links @p node first in the list that @p head starts.
/// @caller holds the list's lock; @p node is in no list.
/// @raises nothing. @blocks never.
template <class Node>
void kest_list_push(Node*& head, Node* node) {
  node->prev = nullptr;
  node->next = head;
  if (head != nullptr) head->prev = node;
  head = node;
}

/// Unlinks @p node from the list that @p head starts; its own fields keep
/// their values.
/// @caller holds the list's lock; @p node is in this list.
/// @raises nothing. @blocks never.
template <class Node>
void kest_list_remove(Node*& head, Node* node) {
  if (node->prev != nullptr) node->prev->next = node->next;
  else head = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
}
